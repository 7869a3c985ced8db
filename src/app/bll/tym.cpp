// The ten-minute running-time job and its series queries.
#include "app/bll/tym.h"

#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/entity/data_message.h"
#include "app/entity/node.h"
#include "app/entity/setting.h"
#include "app/entity/status.h"
#include "service/errors/wrap.h"
#include "service/init/cache/setting/setting.h"
#include "service/init/tsdb/influx.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/scope/scope.h"
#include "service/util/timex/timex.h"

namespace app::bll {

namespace api = service::api;
namespace context = service::context;
namespace errors = service::errors;
namespace json = service::util::json;
namespace logger = service::logger;
namespace timex = service::util::timex;
namespace tsdb = service::init::tsdb;
using service::util::formatx::Sprintf;

namespace {

constexpr std::int64_t kBucketSeconds = 600;
constexpr std::int64_t kDaySeconds = 86400;

std::int64_t UnixSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The first multiple of `step` at or after `a`.
std::int64_t CeilTo(std::int64_t a, std::int64_t step) { return -FloorDiv(-a, step) * step; }

// Whole ten-minute buckets as minutes: full hours of six buckets, then the rest.
std::int64_t Minutes(std::int64_t buckets) { return buckets / 6 * 60 + buckets % 6 * 10; }

// `Val` truncated toward zero to 64 bits; values out of range give the
// smallest integer, whose bit 13 is clear.
std::int64_t Truncate(double v) {
  return service::util::numberx::TruncateToInt64(v).value_or(std::numeric_limits<std::int64_t>::min());
}

// The statement of one series of the measurement "<project>_<model>". The
// name is quoted as an identifier, so no id can end it.
std::string Statement(const std::string& projectId, const std::string& modelId, std::string_view field, SysTime now,
                      SysTime startTime) {
  return Sprintf(
      "SELECT max(\"%s\") AS \"val\" FROM %s WHERE time > %d and time < %d GROUP BY time(10m),id,record FILL(0)", field,
      tsdb::QuoteIdent(projectId + "_" + modelId), UnixNanos(startTime), UnixNanos(now));
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The form the store writes its times in, "2006-01-02T15:04:05Z" with an
// optional fraction of up to nine digits, read without the general layout
// parser; nullopt for any other text, which goes to that parser.
std::optional<timex::Time> ParseUTC(std::string_view s) {
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z') return std::nullopt;
  auto num = [&s](std::size_t at, std::size_t len, unsigned& out) {
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) || s[10] != 'T' ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  std::int64_t nsec = 0;
  if (s.size() > 20) {
    const std::size_t digits = s.size() - 21;
    if (s[19] != '.' || digits < 1 || digits > 9) return std::nullopt;
    unsigned frac = 0;
    if (!num(20, digits, frac)) return std::nullopt;
    nsec = frac;
    for (std::size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  const std::int64_t sec = DaysFromCivil(y, mo, d) * kDaySeconds + h * 3600 + mi * 60 + se;
  return timex::Time::Unix(sec, nsec, timex::Location::UTC());
}

// Walks the rows of one series query's answer as it is read, straight into
// the series map: only the rows that pass `accept` (or belong to a series
// whose "record" tag is record) are kept.
template <class Accept>
class SeriesRows final : public tsdb::RowVisitor {
 public:
  explicit SeriesRows(Accept accept) : accept_(std::move(accept)) {}

  bool Series(const tsdb::SeriesHead& head) override {
    auto id = head.Tags.find("id");
    auto rec = head.Tags.find("record");
    if (id == head.Tags.end() || rec == head.Tags.end()) return false;
    id_ = id->second;
    inner_ = nullptr;
    record_ = rec->second == record;
    columns_ = &head.Columns;
    return true;
  }

  void Row(std::span<const tsdb::CellView> cells) override {
    // The cells go to setInfluxResult in column order; its errors leave the
    // field as it was. The value decides first, so that a time is only read
    // for a row that is kept (the two fields do not depend on each other).
    const auto& columns = *columns_;
    const std::size_t n = std::min(columns.size(), cells.size());
    entity::TYM t;
    for (std::size_t i = 0; i < n; ++i)
      if (columns[i] == "val") (void)setInfluxResult(t, columns[i], cells[i]);
    if (!accept_(t.Val) && !record_) return;
    for (std::size_t i = 0; i < n; ++i)
      if (columns[i] == "time") (void)setInfluxResult(t, columns[i], cells[i]);
    if (!inner_) inner_ = &out_[id_];
    (*inner_)[t.Time.Unix()] = t.Val;
  }

  SeriesMap Take() { return std::move(out_); }

 private:
  Accept accept_;
  SeriesMap out_;
  // The series being read.
  std::string id_;
  bool record_ = false;
  const std::vector<std::string>* columns_ = nullptr;
  std::map<std::int64_t, double>* inner_ = nullptr;  // made at its first kept row
};

template <class Accept>
errors::Result<SeriesMap> QuerySeries(const context::Context& ctx, const TYM& job, const std::string& modelId,
                                      std::string_view field, std::string_view logFormat, Accept accept, SysTime now,
                                      SysTime startTime) {
  const std::string query = Statement(job.ProjectId, modelId, field, now, startTime);
  logger::Debugf(logFormat, query);
  // A failed answer hands back no map, whatever rows it had delivered.
  SeriesRows<Accept> rows(std::move(accept));
  STATUS_RETURN_IF_ERROR(job.TSDBClient->QueryRows(ctx, job.DBName, query, rows));
  return rows.Take();
}

}  // namespace

std::int64_t LocalOffset(SysTime t) {
  std::time_t tt = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

SysTime WindowStart(SysTime now, const ZoneOffset& offset) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const std::int64_t off = offset(now);
  const std::int64_t local = UnixSeconds(now) + off;
  const std::int64_t day = FloorDiv(local, kDaySeconds) * kDaySeconds;
  const std::int64_t hour = (local - day) / 3600;
  // 16:00 local of that day as an instant: the offset that holds then,
  // found from a first guess with now's offset.
  const std::int64_t local16 = day + 16 * 3600;
  const std::int64_t at16 = local16 - offset(SysTime(seconds(local16 - off)));
  SysTime start = SysTime(seconds(at16)) - hours(24);
  if (hour < 16) start -= hours(24);
  return start;
}

Status setInfluxResult(entity::TYM& result, const std::string& flag, const tsdb::Cell& val) {
  return setInfluxResult(result, std::string_view(flag), tsdb::CellView::Of(val));
}

Status setInfluxResult(entity::TYM& result, std::string_view flag, const tsdb::CellView& val) {
  if (flag == "val") {
    if (val.kind != tsdb::CellView::Kind::kNumber) return errors::Fail("IA非数值");
    STATUS_TRY(double v, val.Float64());
    result.Val = v;
    return {};
  }
  if (flag == "time") {
    if (val.kind != tsdb::CellView::Kind::kString) return errors::Fail("time非文本");
    if (auto t = ParseUTC(val.text)) {
      result.Time = *t;
      return {};
    }
    STATUS_TRY(result.Time, timex::FromJSON(json::Value(std::string(val.text)), std::type_identity<timex::Time>{}));
    return {};
  }
  return {};
}

TYM::TYM(Deps deps, Identity identity)
    : C(std::move(deps.C)),
      Mq(std::move(deps.Mq)),
      BusCtx(std::move(deps.BusCtx)),
      APIClient(std::move(deps.APIClient)),
      TSDBClient(std::move(deps.TSDBClient)),
      DB(std::move(deps.DB)),
      RedisDB(std::move(deps.RedisDB)),
      Jobs(std::move(deps.Jobs)),
      ProjectId(std::move(identity.ProjectId)),
      TYMModelID(std::move(identity.TYMModelID)),
      DBName(std::move(identity.DBName)) {}

errors::Result<SeriesMap> TYM::ia(const context::Context& ctx, const std::string& modelId, SysTime now,
                                  SysTime startTime) {
  return QuerySeries(
      ctx, *this, modelId, "IA", "今运时,IA查询:%s", [](double v) { return v > 1; }, now, startTime);
}

errors::Result<SeriesMap> TYM::cc1(const context::Context& ctx, const std::string& modelId, SysTime now,
                                   SysTime startTime) {
  return QuerySeries(
      ctx, *this, modelId, "CC1", "今运时,CC1查询:%s", [](double v) { return v > 0; }, now, startTime);
}

errors::Result<SeriesMap> TYM::dcStatus(const context::Context& ctx, const std::string& modelId, SysTime now,
                                        SysTime startTime) {
  return QuerySeries(
      ctx, *this, modelId, "DCSTATUS", "今运时,DCSTATUS查询:%s", [](double v) { return (Truncate(v) & 0x2000) != 0; },
      now, startTime);
}

Status TYM::TYMAnalysis() {
  if (TYMModelID.empty()) return errors::Fail("今运时模型id为空");
  std::weak_ptr<TYM> self = weak_from_this();
  STATUS_TRY(auto id, C->AddFunc("0 0/10 * * * ?", Jobs.Once("running_time", "0 0/10 * * * ?", [self] {
    if (auto t = self.lock()) t->run();
  })));
  (void)id;
  return {};
}

void TYM::run() {
  auto [ctx, cancel] = BusCtx.WithTimeout(run_for_).WithCancel();
  service::util::scope::Exit on_exit(cancel);

  logger::Debugln("开始");
  auto setting = service::init::cache::setting::Get<entity::Setting>(ctx, *RedisDB, *DB, ProjectId);
  if (!setting) {
    logger::Errorf("查询setting错误:%s", setting.error());
    service::metrics::FailRun();
    return;
  }
  const SysTime now = now_();
  const SysTime startTime = WindowStart(now);
  // The error's text is the whole line, not a format.
  if (auto st = tym(ctx, TYMModelID, now, startTime); !st) {
    logger::Entry({}).Error(st.error().Text());
    service::metrics::FailRun();
  }
}

Status TYM::tym(const context::Context& ctx, const std::string& modelId, SysTime now, SysTime startTime) {
  api::Headers headers{{"x-request-project", ProjectId}};
  api::QueryOption query;
  query.Filter = json::Value{{"model", modelId}};
  std::vector<entity::Node> nodes;
  Status st;
  if (auto result = APIClient->FindNodeQuery(ctx, headers, query); !result)
    st = errors::Fail(result.error());
  else if (auto decoded = json::Decode<std::vector<entity::Node>>(*result))
    nodes = std::move(*decoded);
  else
    st = errors::Fail(std::move(decoded).error());
  // The decoded document lives only inside the if above: for a large plant
  // it is several times the size of the nodes, which are all that is kept.
  if (!st) return errors::Fail(errors::Wrapf(st.error(), "查询资产,%s", st.error()));

  int failed = 0;
  auto take = [&failed](errors::Result<SeriesMap> got, std::string_view failure) {
    if (got) return std::move(*got);
    logger::Errorf(failure, got.error());
    ++failed;
    return SeriesMap{};
  };
  const SeriesMap iaMap = take(ia(ctx, modelId, now, startTime), "今运时,电流查询错误,%v");
  const SeriesMap cc1Map = take(cc1(ctx, modelId, now, startTime), "今运时,冲次查询错误,%v");
  const SeriesMap dcStatusMap = take(dcStatus(ctx, modelId, now, startTime), "今运时,电参状态查询错误,%v");
  // A failed series marks no bucket and the others still count; with all
  // three failed (the store unreachable) every figure would be a zero that
  // nothing measured, so this run publishes nothing and the next one, ten
  // minutes later, publishes the real figures.
  if (failed > 0) service::metrics::FailRun();  // a series failed: the figures are short
  if (failed == 3) return {};
  logger::Debugf("今运时,电流,%+v", iaMap);
  logger::Debugf("今运时,冲次,%+v", cc1Map);
  logger::Debugf("今运时,电参状态,%+v", dcStatusMap);

  // The store's buckets start at whole multiples of ten minutes since the
  // epoch, whatever the local zone: the walk starts at the first of them at
  // or after the window start, so a zone off the ten-minute grid (UTC+5:45)
  // meets the buckets too, and each full day still has 144 of them.
  const std::int64_t startSec = CeilTo(UnixSeconds(startTime), kBucketSeconds);
  const std::int64_t splitSec = UnixSeconds(startTime + std::chrono::hours(24));
  const std::int64_t nowSec = UnixSeconds(now);
  static const std::map<std::int64_t, double> kNone;
  auto of = [](const SeriesMap& m, const std::string& id) -> const std::map<std::int64_t, double>& {
    auto it = m.find(id);
    return it == m.end() ? kNone : it->second;
  };

  for (const auto& node : nodes) {
    const std::map<std::int64_t, double>* inner[] = {&of(iaMap, node.ID), &of(cc1Map, node.ID),
                                                     &of(dcStatusMap, node.ID)};
    std::int64_t yesterday = 0, today = 0;
    for (std::int64_t t = startSec; t < nowSec; t += kBucketSeconds) {
      bool marked = false;
      for (const auto* m : inner) marked = marked || m->contains(t);
      if (!marked) continue;
      if (t < splitSec)
        ++yesterday;
      else
        ++today;
    }

    entity::DataMessage msg;
    msg.ModelID = modelId;
    msg.NodeID = node.ID;
    msg.Fields = json::Value::object();
    msg.Fields["todayYun"] = Minutes(today);
    msg.Fields["yesterdayYun"] = Minutes(yesterday);
    logger::Debugf("模型(%s),资产编号(%s),今运时昨运时:%+v", modelId, node.ID, msg);

    auto body = json::Marshal(msg);
    Status sent =
        body ? Mq->Publish(ctx, entity::DataTopic(ProjectId, node.ID), *body) : Status(errors::Fail(body.error()));
    if (!sent) {
      service::metrics::CountPublishFailure(service::metrics::Publish::kRunningTime);
      logger::Errorf("今运时数据发送错误:%s", sent.error());
    } else
      logger::Debugln("今运数据发送成功");
  }
  return {};
}

}  // namespace app::bll
