// Typed asset and model documents of a project database.
//
// NodeMongo mirrors a document of the collection "node", ModelMongo one of
// "model", with every nested layout. Each record reads from BSON (FromBSON,
// used by the typed pipeline reads) and converts to and from JSON (ToJSON,
// FromJSON). BSON keys equal the JSON keys, except:
//   - "id" of NodeMongo and ModelMongo is "_id" in BSON;
//   - the records marked "lower-case BSON" below store their own keys in
//     lower case ("onlineSetting" -> "onlinesetting").
//
// Decoding is strict about kinds: a stored value of another kind than the
// field's type (a number under "model", a text under "parent", ...) fails the
// whole read, naming the key. A missing or null key leaves the field empty.
// "Any value" fields keep the stored value as it is (mongodb::Value, dates and
// object ids included); "document" fields must hold a document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/mongodb/value.h"
#include "service/util/json/json.h"

namespace app::model {

namespace mongodb = service::init::mongodb;
namespace json = service::util::json;
using service::errors::Result;
using service::errors::Status;

// The answer of a read: the number of items and the items.
template <class T>
struct Listed {
  int64_t Count = 0;
  std::vector<T> List;
};

using AnyValue = mongodb::Value;
using DocumentValue = mongodb::Document;

// "id", "name".
struct IDNameMongo {
  std::string ID;
  std::string Name;
};

// "key", "value" (an extra tag of a computed section).
struct ExtraTagMongo {
  std::string Key;
  std::string Value;
};

// "timeout", "interval".
struct NetworkMongo {
  double Timeout = 0;
  double Interval = 0;
};

// Lower-case BSON: "onlineType" is "onlinetype".
struct OnlineSettingMongo {
  std::string OnlineType;
  DocumentValue Settings;
};

// Lower-case BSON: "interval", "network", "onlinesetting".
struct DeviceSettingsMongo {
  double Interval = 0;
  NetworkMongo Network;
  OnlineSettingMongo OnlineSetting;
};

// Limits of a tag. Lower-case BSON ("llowsetting", "globalsetting", ...).
struct TagRulesMongo {
  AnyValue LLow;
  AnyValue Low;
  AnyValue HHigh;
  AnyValue High;
  DocumentValue LLowSetting;
  DocumentValue LowSetting;
  DocumentValue HHighSetting;
  DocumentValue HighSetting;
  DocumentValue GlobalSetting;
};

// A tag's time-out or same-value warning. Lower-case BSON ("warntype", ...).
struct WarnSettingMongo {
  std::string Level;
  AnyValue WarnType;
  std::string Description;
  AnyValue WarnInterval;
  AnyValue IsGlobal;
};

struct TagMongo {
  std::string ID;
  std::string DataType;
  std::string Type;
  AnyValue Value;
  std::string Name;
  std::string Policy;
  std::string GroupName;  // "groupname"
  std::string Unit;
  DocumentValue Logic;
  std::string FormulaLogic;
  std::string StatsMethod;
  std::string StatsTag;
  std::string StatsInterval;
  DocumentValue Mapping;
  TagRulesMongo Rules;
  std::string IntervalType;
  AnyValue Interval;
  DocumentValue StartTime;
  AnyValue StatsVal;
  DocumentValue EndTime;
  bool NotExtend = false;
  bool FilterFl = false;  // "filterfl"
  AnyValue Total;
  AnyValue TimeBase;
  AnyValue Filter;
  AnyValue Fixed;
  WarnSettingMongo TimeoutWarn;
  WarnSettingMongo SameValueWarn;
  std::string JsLogic;
  std::string Remark;
  AnyValue ItemID;  // "itemid"
  bool LastInterval = false;
  DocumentValue TimeoutSetting;
  DocumentValue RuntimeInterval;
};

// "driver", "tags", "commands", "settings".
struct DeviceMongo {
  std::string Driver;
  std::vector<TagMongo> Tags;
  std::vector<IDNameMongo> Commands;
  DeviceSettingsMongo Settings;
};

// "auto", "tags", "extraTags", "notExtend".
struct ComputedMongo {
  bool Auto = false;
  std::vector<TagMongo> Tags;
  std::vector<ExtraTagMongo> ExtraTags;
  bool NotExtend = false;
};

// "disable", "type", "blockList".
struct BlockSettingMongo {
  bool Disable = false;
  std::string Type;
  std::vector<IDNameMongo> BlockList;
};

// "cronExpression".
struct ExecutionSettingMongo {
  std::string CronExpression;
};

struct RuleMongo {
  std::string ID;
  std::string Level;
  AnyValue Type;
  std::string Description;
  DocumentValue Logic;
  std::string FormulaLogic;
  AnyValue Interval;
  bool Disable = false;
  bool Handle = false;
  bool Alert = false;
  std::vector<IDNameMongo> ExtraTags;
  std::vector<IDNameMongo> BlackList;
  std::vector<IDNameMongo> WhiteList;
  AnyValue Delay;
  AnyValue DelayFull;
  AnyValue DeadZone;
  bool Once = false;
  bool OnceBeforeRecover = false;
  std::string ListType;
  std::string Audio;
  AnyValue TimesOfPlay;
  mongodb::Array FieldName;
  std::string JsLogic;
  DocumentValue TimeoutSetting;
  BlockSettingMongo BlockSetting;
  ExecutionSettingMongo ExecutionSetting;
  AnyValue TriggerLimit;
};

// "restrainWarning", "rules".
struct WarningMongo {
  bool RestrainWarning = false;
  std::vector<RuleMongo> Rules;
};

// "child", "parent".
struct RelationsMongo {
  std::vector<std::string> Child;
  std::vector<std::string> Parent;
};

// A document of the collection "model".
struct ModelMongo {
  std::string ID;  // BSON "_id"
  std::string Name;
  ComputedMongo Computed;
  DeviceMongo Device;
  WarningMongo Warning;
  RelationsMongo Relations;
};

// "intervalTime", "YPMC".
struct NodeCustomMongo {
  int64_t IntervalTime = 0;
  std::string YPMC;
};

// A document of the collection "node" (an asset).
struct NodeMongo {
  std::string ID;  // BSON "_id"
  std::string Name;
  std::string UID;
  std::string Model;
  std::vector<std::string> Parent;
  std::vector<std::string> Department;
  DeviceMongo Device;
  NodeCustomMongo Custom;
  std::vector<ModelMongo> Models;
  std::vector<std::string> Child;
  bool HasChild = false;
  ComputedMongo Computed;
  WarningMongo Warning;
  bool Offlined = false;
  AnyValue TimeoutTime;
  AnyValue ConnectTime;
  AnyValue CreateTime;
  std::string Status;
  std::string Type;
};

#define APP_MODEL_RECORD_CODECS(R)                                         \
  Result<R> FromBSON(const mongodb::Document& doc, std::type_identity<R>); \
  json::Ordered ToJSON(const R& r);                                        \
  Result<R> FromJSON(const json::Value& v, std::type_identity<R>);

APP_MODEL_RECORD_CODECS(IDNameMongo)
APP_MODEL_RECORD_CODECS(ExtraTagMongo)
APP_MODEL_RECORD_CODECS(NetworkMongo)
APP_MODEL_RECORD_CODECS(OnlineSettingMongo)
APP_MODEL_RECORD_CODECS(DeviceSettingsMongo)
APP_MODEL_RECORD_CODECS(TagRulesMongo)
APP_MODEL_RECORD_CODECS(WarnSettingMongo)
APP_MODEL_RECORD_CODECS(TagMongo)
APP_MODEL_RECORD_CODECS(DeviceMongo)
APP_MODEL_RECORD_CODECS(ComputedMongo)
APP_MODEL_RECORD_CODECS(BlockSettingMongo)
APP_MODEL_RECORD_CODECS(ExecutionSettingMongo)
APP_MODEL_RECORD_CODECS(RuleMongo)
APP_MODEL_RECORD_CODECS(WarningMongo)
APP_MODEL_RECORD_CODECS(RelationsMongo)
APP_MODEL_RECORD_CODECS(ModelMongo)
APP_MODEL_RECORD_CODECS(NodeCustomMongo)
APP_MODEL_RECORD_CODECS(NodeMongo)

#undef APP_MODEL_RECORD_CODECS

}  // namespace app::model
