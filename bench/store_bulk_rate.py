#!/usr/bin/python3
"""Bulk-update rate of the local document store, measured with a plain client.

    bench/store_bulk_rate.py [--updates N] MONGO_URI [ASSETS] [CHUNK...]

Fills a scratch database with ASSETS asset documents (default 10000), then
for each CHUNK size (default 25 50 90) sends one ordered bulk write of
update-one "$set" operations by "_id" (one per asset, or the first N assets
with --updates), split into commands of at most CHUNK operations, and prints
updates per second. Needs python3-pymongo (Debian).
"""
import argparse
import time

from pymongo import MongoClient, UpdateOne


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--updates", type=int, default=0)
    p.add_argument("uri")
    p.add_argument("assets", type=int, nargs="?", default=10000)
    p.add_argument("chunks", type=int, nargs="*")
    a = p.parse_args()
    uri, assets, chunks = a.uri, a.assets, a.chunks or [25, 50, 90]
    updates = a.updates or assets
    client = MongoClient(uri, socketTimeoutMS=120000, serverSelectionTimeoutMS=10000)
    db = client["bulk_rate_%d" % int(time.time())]
    col = db["node"]
    try:
        start = time.monotonic()
        docs = [{"_id": "asset-%05d" % i, "model": "m", "status": "停止"} for i in range(assets)]
        for i in range(0, assets, 1000):
            col.insert_many(docs[i:i + 1000], ordered=True)
        print("filled %d documents in %.1f s" % (assets, time.monotonic() - start), flush=True)
        for n, chunk in enumerate(chunks):
            status = "运行" if n % 2 == 0 else "停止"
            ops = [UpdateOne({"_id": d["_id"]}, {"$set": {"status": status}}) for d in docs[:updates]]
            start = time.monotonic()
            modified = 0
            for i in range(0, len(ops), chunk):
                modified += col.bulk_write(ops[i:i + chunk], ordered=True).modified_count
            took = time.monotonic() - start
            print("chunk %3d: %d updates (%d modified) in %.1f s = %.0f updates/s"
                  % (chunk, len(ops), modified, took, len(ops) / took), flush=True)
    finally:
        client.drop_database(db.name)


if __name__ == "__main__":
    main()
