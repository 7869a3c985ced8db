// The data message exchanged on the bus, and the queued status update.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace app::entity {

namespace json = service::util::json;
using service::errors::Result;
using service::errors::Status;

using FieldValueType = std::string;

struct MappingSetting {
  std::string ModelID;  // "modelId"
  std::string NodeID;   // "nodeId"
  std::string TagID;    // "tagID"

  friend bool operator==(const MappingSetting&, const MappingSetting&) = default;
};

// The field list: encoding, decoding and %v printing all follow it.
template <class V, class M>
requires std::same_as<std::remove_const_t<M>, MappingSetting>
void VisitFields(V& v, M& m) {
  v("ModelID", "modelId", m.ModelID);
  v("NodeID", "nodeId", m.NodeID);
  v("TagID", "tagID", m.TagID);
}

// A data message. Free-form maps (Fields, InputMap, Custom) are json::Value
// objects, or null for an absent map; after decoding every number in them is
// a double. Its JSON form has every key in field order, empty ones included
// (empty text "", 0, absent maps null).
struct DataMessage {
  std::string ModelID;
  std::string NodeID;
  json::Value Fields;  // measured values by key
  std::string Uid;
  std::int64_t Time = 0;
  json::Value InputMap;
  json::Value Custom;
  std::optional<std::map<std::string, MappingSetting>> Mapping;
  std::string Source;
  std::string OnlineType;
  std::optional<std::map<std::string, FieldValueType>> FieldTypes;

  friend bool operator==(const DataMessage&, const DataMessage&) = default;
};

// The field list: encoding, decoding, %v printing and the intake's head
// reading (app/bll/message.h) all follow it.
template <class V, class M>
requires std::same_as<std::remove_const_t<M>, DataMessage>
void VisitFields(V& v, M& m) {
  v("ModelID", "modelId", m.ModelID);
  v("NodeID", "nodeId", m.NodeID);
  v("Fields", "fields", m.Fields);
  v("Uid", "uid", m.Uid);
  v("Time", "time", m.Time);
  v("InputMap", "inputMap", m.InputMap);
  v("Custom", "custom", m.Custom);
  v("Mapping", "mapping", m.Mapping);
  v("Source", "source", m.Source);
  v("OnlineType", "onlineType", m.OnlineType);
  v("FieldTypes", "fieldTypes", m.FieldTypes);
}

// A status change waiting in the update queue; never encoded as a whole.
struct BatchUpdateCache {
  std::string ProjectID;  // the project's database name
  std::string NodeID;     // the asset document's "_id"
  json::Value Item;       // fields to set, here {"status": status text}

  friend bool operator==(const BatchUpdateCache&, const BatchUpdateCache&) = default;
};

json::Ordered ToJSON(const MappingSetting& m);
Result<MappingSetting> FromJSON(const json::Value& v, std::type_identity<MappingSetting>);
inline std::string_view ErrorTypeNameOf(const MappingSetting*) { return "entity.MappingSetting"; }

json::Ordered ToJSON(const DataMessage& m);
Result<DataMessage> FromJSON(const json::Value& v, std::type_identity<DataMessage>);
inline std::string_view ErrorTypeNameOf(const DataMessage*) { return "entity.DataMessage"; }

// The number under `key` in a message's fields; nullopt when absent or not a number.
std::optional<double> NumberField(const DataMessage& m, std::string_view key);

// %v and %+v: the fields in braces, with %+v each after its name and a colon:
// {ModelID:m1 NodeID:a1 Fields:map[DCSTATUS:8192] ...}
void AppendDefaultForm(std::string& out, const MappingSetting& m, bool plus);
void AppendDefaultForm(std::string& out, const DataMessage& m, bool plus);
void AppendDefaultForm(std::string& out, const BatchUpdateCache& b, bool plus);

}  // namespace app::entity
