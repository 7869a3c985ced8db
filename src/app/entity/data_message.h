// The data message exchanged on the bus, and the queued status update.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace app::entity {

namespace json = service::util::json;
using service::errors::Status;

using FieldValueType = std::string;

struct MappingSetting {
  std::string ModelID;  // "modelId"
  std::string NodeID;   // "nodeId"
  std::string TagID;    // "tagID"

  friend bool operator==(const MappingSetting&, const MappingSetting&) = default;
};

// A data message. Free-form maps (Fields, InputMap, Custom) are json::Value
// objects, or null for an absent map; after decoding every number in them is
// a double. Its JSON form has every key in field order, empty ones included
// (empty text "", 0, absent maps null).
struct DataMessage {
  std::string ModelID;                                          // "modelId"
  std::string NodeID;                                           // "nodeId"
  json::Value Fields;                                           // "fields": measured values by key
  std::string Uid;                                              // "uid"
  std::int64_t Time = 0;                                        // "time"
  json::Value InputMap;                                         // "inputMap"
  json::Value Custom;                                           // "custom"
  std::optional<std::map<std::string, MappingSetting>> Mapping;  // "mapping"
  std::string Source;                                           // "source"
  std::string OnlineType;                                       // "onlineType"
  std::optional<std::map<std::string, FieldValueType>> FieldTypes;  // "fieldTypes"

  friend bool operator==(const DataMessage&, const DataMessage&) = default;
};

// A status change waiting in the update queue; never encoded as a whole.
struct BatchUpdateCache {
  std::string ProjectID;  // the project's database name
  std::string NodeID;     // the asset document's "_id"
  json::Value Item;       // fields to set, here {"status": status text}

  friend bool operator==(const BatchUpdateCache&, const BatchUpdateCache&) = default;
};

json::Ordered ToJSON(const MappingSetting& m);
Status FromJSON(const json::Value& v, MappingSetting& m);
inline std::string_view GoTypeNameOf(const MappingSetting*) { return "entity.MappingSetting"; }

json::Ordered ToJSON(const DataMessage& m);
Status FromJSON(const json::Value& v, DataMessage& m);
// Straight from the text (json::Unmarshal uses it): the common shape of a
// message is decoded without building the outer object; anything else
// (errors, keys differing from the field names in case, repeated keys) goes
// through ParseExact + FromJSON, so results and errors are always theirs.
Status UnmarshalJSON(std::string_view text, DataMessage& m);
inline std::string_view GoTypeNameOf(const DataMessage*) { return "entity.DataMessage"; }

namespace internal {
// The direct decoder alone: true when it handled the text (then `m` holds
// the result), false when the text must go the general way (`m` untouched).
bool DecodeDataMessageDirect(std::string_view text, DataMessage& m);
}  // namespace internal

// What the live-data intake reads from a data message: its model id, whether
// its fields hold any entry, and the number under "DCSTATUS".
struct DataMessageHead {
  std::string ModelID;
  bool HasFields = false;          // Fields present and not empty
  std::optional<double> DCStatus;  // Fields["DCSTATUS"] when it is a number

  friend bool operator==(const DataMessageHead&, const DataMessageHead&) = default;
};

// The head of a decoded message.
DataMessageHead HeadOf(const DataMessage& m);

// Decodes the head straight from the text without building the message's
// maps. For every text the result is HeadOf the full decode into a fresh
// DataMessage, and the error is the full decode's error: the message is
// checked as completely (syntax, depth, number range, kinds of all
// members); texts the direct reading does not take go the full way.
Status DecodeDataMessageHead(std::string_view text, DataMessageHead& out);

namespace internal {
// The direct head reading alone: true when it handled the text.
bool DecodeDataMessageHeadDirect(std::string_view text, DataMessageHead& out);
}  // namespace internal

// The number under `key` in a message's fields; nullopt when absent or not a number.
std::optional<double> NumberField(const DataMessage& m, std::string_view key);

// %v and %+v, in Go's layout: {ModelID:m1 NodeID:a1 Fields:map[DCSTATUS:8192] ...}
void FormatGo(std::string& out, const MappingSetting& m, bool plus);
void FormatGo(std::string& out, const DataMessage& m, bool plus);
void FormatGo(std::string& out, const BatchUpdateCache& b, bool plus);

}  // namespace app::entity
