// Decoding bus data messages (every message the intake receives) and
// encoding status updates, side by side with nlohmann::json as a reference.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/bll/message.h"
#include "app/bll/message_readings.h"
#include "app/entity/entity.h"

namespace {

using namespace app::entity;
namespace bll = app::bll;

// A device's data message as gateways send it: a dozen measured values.
const std::string kTypical =
    R"({"modelId":"YJ","nodeId":"node01","fields":{"DCSTATUS":8192,"IA":12.5,"IB":12.4,"IC":12.6,)"
    R"("UA":380.2,"UB":379.8,"UC":381.0,"CC1":1532,"P":45.3,"Q":3.2,"PF":0.98,"FREQ":50.01},)"
    R"("uid":"node01","time":1704164645123,"source":"gateway","onlineType":"mqtt"})";

// A small message with the status word only.
const std::string kSmall = R"({"modelId":"YJ","fields":{"DCSTATUS":8192}})";

const std::string& Text(int which) { return which == 0 ? kTypical : kSmall; }

// The intake's reading: only the model id, whether fields has entries and
// the status word, with the whole message still checked.
void BM_DecodeHead(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto h = bll::DecodeDataMessageHead(text);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeHead)->Arg(0)->Arg(1);

// The member-by-member reading alone, which takes the texts the quick
// reading of plain texts leaves (escapes, non-ASCII text, nested values,
// exponents), on the same texts.
void BM_DecodeHeadMemberByMember(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto h = bll::internal::DecodeDataMessageHeadDirect(text);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeHeadMemberByMember)->Arg(0)->Arg(1);

// A full decode (what json::Unmarshal does): whole text to a value, then
// FromJSON, all maps built.
void BM_DecodeGeneral(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::ParseExact(text);
    auto m = FromJSON(*v, std::type_identity<DataMessage>{});
    auto d = NumberField(*m, kKeyDCStatus);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeGeneral)->Arg(0)->Arg(1);

// Reference: nlohmann's own parser on the same text, reading the status word.
void BM_ReferenceNlohmannParse(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    double d = j["fields"]["DCSTATUS"].get<double>();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceNlohmannParse)->Arg(0)->Arg(1);

// The flush's node payload: {"status":"运行"}.
void BM_EncodeStatusUpdate(benchmark::State& state) {
  for (auto _ : state) {
    json::Value item = json::Value::object();
    item[std::string(kKeyStatus)] = kStatusRunning;
    auto out = json::Marshal(item);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeStatusUpdate);

void BM_ReferenceNlohmannDumpStatusUpdate(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json item = nlohmann::json::object();
    item[std::string(kKeyStatus)] = kStatusRunning;
    auto out = item.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReferenceNlohmannDumpStatusUpdate);

// The online check's offline message.
DataMessage OfflineMessage() {
  DataMessage m;
  m.ModelID = "YJ";
  m.NodeID = "node01";
  m.Uid = "node01";
  m.Fields = {{kKeyOfflineFlag, 1}, {kKeyQTStatus, 2}};
  return m;
}

void BM_EncodeOfflineMessage(benchmark::State& state) {
  const DataMessage m = OfflineMessage();
  for (auto _ : state) {
    auto out = json::Marshal(m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeOfflineMessage);

void BM_ReferenceNlohmannDumpOfflineMessage(benchmark::State& state) {
  const DataMessage m = OfflineMessage();
  for (auto _ : state) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["modelId"] = m.ModelID;
    j["nodeId"] = m.NodeID;
    j["fields"] = m.Fields;
    j["uid"] = m.Uid;
    j["time"] = m.Time;
    j["inputMap"] = nullptr;
    j["custom"] = nullptr;
    j["mapping"] = nullptr;
    j["source"] = m.Source;
    j["onlineType"] = m.OnlineType;
    j["fieldTypes"] = nullptr;
    auto out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReferenceNlohmannDumpOfflineMessage);

}  // namespace

BENCHMARK_MAIN();
