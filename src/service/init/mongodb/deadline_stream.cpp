#include "service/init/mongodb/deadline_stream.h"

#include <algorithm>
#include <limits>
#include <memory>

// The driver's own initiator (TCP, TLS, buffering): exported by libmongoc
// and documented with mongoc_client_set_stream_initiator, but declared only
// in its private headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* user_data,
                                                                   bson_error_t* error);

namespace service::init::mongodb::detail {

namespace {

// A stream type number of our own: the driver looks at the type of the
// streams it made itself (buffered, socket, TLS), never at this one.
constexpr int kDeadlineStreamType = 0x5354;

// The stream handed to the driver: its vtable first, then the wrapped
// stream and the slot whose deadline bounds each wait.
struct DeadlineStream {
  mongoc_stream_t vtable;
  mongoc_stream_t* base;
  const DeadlineSlot* slot;
};

DeadlineStream* Self(mongoc_stream_t* s) { return reinterpret_cast<DeadlineStream*>(s); }

void Destroy(mongoc_stream_t* s) {
  DeadlineStream* d = Self(s);
  mongoc_stream_destroy(d->base);
  delete d;
}

void Failed(mongoc_stream_t* s) {
  DeadlineStream* d = Self(s);
  mongoc_stream_failed(d->base);
  delete d;
}

int Close(mongoc_stream_t* s) { return mongoc_stream_close(Self(s)->base); }
int Flush(mongoc_stream_t* s) { return mongoc_stream_flush(Self(s)->base); }

ssize_t Writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  DeadlineStream* d = Self(s);
  return mongoc_stream_writev(d->base, iov, iovcnt, d->slot->Clamp(timeout_msec));
}

ssize_t Readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, int32_t timeout_msec) {
  DeadlineStream* d = Self(s);
  return mongoc_stream_readv(d->base, iov, iovcnt, min_bytes, d->slot->Clamp(timeout_msec));
}

int SetSockOpt(mongoc_stream_t* s, int level, int optname, void* optval, mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(Self(s)->base, level, optname, optval, optlen);
}

mongoc_stream_t* BaseStream(mongoc_stream_t* s) { return Self(s)->base; }

bool CheckClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(Self(s)->base); }

bool TimedOut(mongoc_stream_t* s) { return mongoc_stream_timed_out(Self(s)->base); }

bool ShouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(Self(s)->base); }

// Polls the wrapped streams (the driver polls its streams in one call; all
// of them are of this type when the first one is).
ssize_t Poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::unique_ptr<mongoc_stream_poll_t[]> base(new mongoc_stream_poll_t[nstreams]);
  int32_t clamped = timeout;
  for (size_t i = 0; i < nstreams; ++i) {
    DeadlineStream* d = Self(streams[i].stream);
    base[i] = {d->base, streams[i].events, 0};
    clamped = d->slot->Clamp(clamped);
  }
  ssize_t n = mongoc_stream_poll(base.get(), nstreams, clamped);
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = base[i].revents;
  return n;
}

mongoc_stream_t* Wrap(mongoc_stream_t* base, const DeadlineSlot* slot) {
  auto* d = new DeadlineStream{};
  d->vtable.type = kDeadlineStreamType;
  d->vtable.destroy = Destroy;
  d->vtable.failed = Failed;
  d->vtable.close = Close;
  d->vtable.flush = Flush;
  d->vtable.writev = Writev;
  d->vtable.readv = Readv;
  d->vtable.setsockopt = SetSockOpt;
  d->vtable.get_base_stream = BaseStream;
  d->vtable.check_closed = CheckClosed;
  d->vtable.poll = Poll;
  d->vtable.timed_out = TimedOut;
  d->vtable.should_retry = ShouldRetry;
  d->base = base;
  d->slot = slot;
  return &d->vtable;
}

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};

// Opens a connection for the slot's driver client: the driver's own
// initiator (TCP, TLS, buffering), with the connect time-out shortened to the
// deadline, wrapped.
mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  const auto* slot = static_cast<const DeadlineSlot*>(user_data);
  const int32_t connect = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  const int32_t clamped = slot->Clamp(connect);
  std::unique_ptr<mongoc_uri_t, UriDeleter> shorter;
  if (clamped != connect) {
    shorter.reset(mongoc_uri_copy(uri));
    if (shorter && mongoc_uri_set_option_as_int32(shorter.get(), MONGOC_URI_CONNECTTIMEOUTMS, clamped)) {
      uri = shorter.get();
    }
  }
  mongoc_stream_t* base = mongoc_client_default_stream_initiator(uri, host, slot->client(), error);
  if (base == nullptr) return nullptr;
  return Wrap(base, slot);
}

}  // namespace

void DeadlineSlot::Install() { mongoc_client_set_stream_initiator(client_, Initiate, this); }

int32_t DeadlineSlot::Clamp(int32_t timeout_msec) const noexcept {
  const int64_t deadline = deadline_ns_.load(std::memory_order_acquire);
  if (deadline == kNone) return timeout_msec;
  const auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int32_t bound = static_cast<int32_t>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int32_t>::max()));
  return timeout_msec < 0 ? bound : std::min(timeout_msec, bound);
}

}  // namespace service::init::mongodb::detail
