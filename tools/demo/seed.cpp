// Puts the demo project's assets into the local document store, so that the
// status changes of the demo data messages land on real documents.
//
//   status-demo-seed <mongodb uri> [project] [asset ...]
//
// Assets that exist already are left as they are.
#include <cstdio>
#include <string>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"

namespace mongodb = service::init::mongodb;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <mongodb uri> [project] [asset ...]\n", argv[0]);
    return 2;
  }
  service::config::Mongo cfg;
  cfg.Addr = argv[1];
  std::string project = argc > 2 ? argv[2] : "demo";
  std::vector<std::string> assets;
  for (int i = 3; i < argc; ++i) assets.emplace_back(argv[i]);
  if (assets.empty()) assets = {"pump-1", "pump-2", "pump-3"};

  auto built = mongodb::NewMongoDB(cfg);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Text().c_str());
    return 1;
  }
  auto [db, cleanup] = std::move(*built);
  auto col = db->Database(project).Collection("node");
  int rc = 0;
  for (const auto& id : assets) {
    auto ctx = service::context::Context().WithTimeout(10s);
    if (mongodb::FindByID<mongodb::Document>(ctx, col, id)) {
      std::fprintf(stderr, "%s/%s exists\n", project.c_str(), id.c_str());
      continue;
    }
    mongodb::Value doc(mongodb::OrderedDocument{{"_id", mongodb::Value(id)},
                                                {"name", mongodb::Value("Demo " + id)},
                                                {"model", mongodb::Value("demo-model")},
                                                {"status", mongodb::Value("停止")}});
    if (auto r = mongodb::SaveOne(ctx, col, doc); !r) {
      std::fprintf(stderr, "%s/%s: %s\n", project.c_str(), id.c_str(), r.error().Text().c_str());
      rc = 1;
    } else {
      std::fprintf(stderr, "%s/%s created\n", project.c_str(), id.c_str());
    }
  }
  cleanup();
  return rc;
}
