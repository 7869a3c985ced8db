/*
 * Converts the records between stored BSON documents, JSON and C++ structs. Each record's fields
 * are listed once in its Layout, and three generic functions walk that list: DecodeBSON reads a
 * stored document, EncodeJSON writes JSON and DecodeJSON reads it. The listed key is the JSON key;
 * BSONKey derives the stored key from it by the record's BSONKeys mode. RECORD_CODECS at the end
 * turns the generic functions into the public overloads for one record type. No state is shared
 * between calls, and a decoding failure yields an error, never a half-filled record.
 */
#include "app/model/records.h"

#include <string_view>
#include <type_traits>

namespace app::model {

namespace {

// How a record's JSON keys become its BSON keys.
enum class BSONKeys {
  // An "id" stays "id" in the store too, as for the tags and rules nested in a model.
  kSame,   // as in JSON
  // "warnInterval" in JSON is "warninterval" in the store.
  kLower,  // JSON key in lower case
  kTopID,  // as in JSON, except "id", which is "_id"
};

// Each record's fields, listed once: Layout<R>::Fields(record, f) calls
// f(json_key, field) for every field in declared order; the record may be
// const (encoding) or not (decoding).
template <class R>
struct Layout;

// Opens a record's specialization and ends at the head of Fields, so the braces after each use are
// that function's body. S is the record type, const or not, which lets one list serve both reading
// and writing. KEYS affects only the BSON side, and NAME is what DecodeJSON gives its decoder. A
// new field needs one line here to take part in all three conversions; a field left out is neither
// read nor written.
#define LAYOUT(R, KEYS, NAME)                         \
  template <>                                         \
  struct Layout<R> {                                  \
    static constexpr BSONKeys kKeys = BSONKeys::KEYS; \
    static constexpr std::string_view kName = NAME;   \
    template <class S, class F>                       \
    static void Fields(S& r, F&& f);                  \
  };                                                  \
  template <class S, class F>                         \
  void Layout<R>::Fields(S& r, F&& f)

LAYOUT(IDNameMongo, kSame, "IDName") {
  f("id", r.ID);
  f("name", r.Name);
}

LAYOUT(ExtraTagMongo, kSame, "ExtraTag") {
  f("key", r.Key);
  f("value", r.Value);
}

LAYOUT(NetworkMongo, kSame, "Network") {
  f("timeout", r.Timeout);
  f("interval", r.Interval);
}

LAYOUT(OnlineSettingMongo, kLower, "OnlineSetting") {
  f("onlineType", r.OnlineType);
  f("settings", r.Settings);
}

// The key mode covers only this record's own keys: "onlineSetting" is looked up as
// "onlinesetting", while the keys inside it follow OnlineSettingMongo's layout. DeviceMongo, which
// holds such settings, keeps its keys as in JSON.
LAYOUT(DeviceSettingsMongo, kLower, "DeviceSettings") {
  f("interval", r.Interval);
  f("network", r.Network);
  f("onlineSetting", r.OnlineSetting);
}

// The stored keys of the settings are lower case as well, so "hhighSetting" is read from
// "hhighsetting".
LAYOUT(TagRulesMongo, kLower, "TagRules") {
  f("llow", r.LLow);
  f("low", r.Low);
  f("hhigh", r.HHigh);
  f("high", r.High);
  f("llowSetting", r.LLowSetting);
  f("lowSetting", r.LowSetting);
  f("hhighSetting", r.HHighSetting);
  f("highSetting", r.HighSetting);
  f("globalSetting", r.GlobalSetting);
}

LAYOUT(WarnSettingMongo, kLower, "WarnSetting") {
  f("level", r.Level);
  f("warnType", r.WarnType);
  f("description", r.Description);
  f("warnInterval", r.WarnInterval);
  f("isGlobal", r.IsGlobal);
}

// Some keys here are already lower case, such as "groupname" and "itemid". They are spelled as
// they travel in JSON and, in this mode, are stored the same way, so respelling one changes both
// formats.
LAYOUT(TagMongo, kSame, "TagMongo") {
  f("id", r.ID);
  f("dataType", r.DataType);
  f("type", r.Type);
  f("value", r.Value);
  f("name", r.Name);
  f("policy", r.Policy);
  f("groupname", r.GroupName);
  f("unit", r.Unit);
  f("logic", r.Logic);
  f("formulaLogic", r.FormulaLogic);
  f("statsMethod", r.StatsMethod);
  f("statsTag", r.StatsTag);
  f("statsInterval", r.StatsInterval);
  f("mapping", r.Mapping);
  f("rules", r.Rules);
  f("intervalType", r.IntervalType);
  f("interval", r.Interval);
  f("startTime", r.StartTime);
  f("statsVal", r.StatsVal);
  f("endTime", r.EndTime);
  f("notExtend", r.NotExtend);
  f("filterfl", r.FilterFl);
  f("total", r.Total);
  f("timeBase", r.TimeBase);
  f("filter", r.Filter);
  f("fixed", r.Fixed);
  f("timeoutWarn", r.TimeoutWarn);
  f("sameValueWarn", r.SameValueWarn);
  f("jsLogic", r.JsLogic);
  f("remark", r.Remark);
  f("itemid", r.ItemID);
  f("lastInterval", r.LastInterval);
  f("timeoutSetting", r.TimeoutSetting);
  f("runtimeInterval", r.RuntimeInterval);
}

LAYOUT(DeviceMongo, kSame, "DeviceMongo") {
  f("driver", r.Driver);
  f("tags", r.Tags);
  f("commands", r.Commands);
  f("settings", r.Settings);
}

LAYOUT(ComputedMongo, kSame, "ComputedMongo") {
  f("auto", r.Auto);
  f("tags", r.Tags);
  f("extraTags", r.ExtraTags);
  f("notExtend", r.NotExtend);
}

LAYOUT(BlockSettingMongo, kSame, "BlockSetting") {
  f("disable", r.Disable);
  f("type", r.Type);
  f("blockList", r.BlockList);
}

LAYOUT(ExecutionSettingMongo, kSame, "ExecutionSetting") { f("cronExpression", r.CronExpression); }

LAYOUT(RuleMongo, kSame, "RuleMongo") {
  f("id", r.ID);
  f("level", r.Level);
  f("type", r.Type);
  f("description", r.Description);
  f("logic", r.Logic);
  f("formulaLogic", r.FormulaLogic);
  f("interval", r.Interval);
  f("disable", r.Disable);
  f("handle", r.Handle);
  f("alert", r.Alert);
  f("extraTags", r.ExtraTags);
  f("blackList", r.BlackList);
  f("whiteList", r.WhiteList);
  f("delay", r.Delay);
  f("delayFull", r.DelayFull);
  f("deadZone", r.DeadZone);
  f("once", r.Once);
  f("onceBeforeRecover", r.OnceBeforeRecover);
  f("listType", r.ListType);
  f("audio", r.Audio);
  f("timesOfPlay", r.TimesOfPlay);
  f("fieldName", r.FieldName);
  f("jsLogic", r.JsLogic);
  f("timeoutSetting", r.TimeoutSetting);
  f("blockSetting", r.BlockSetting);
  f("executionSetting", r.ExecutionSetting);
  f("triggerLimit", r.TriggerLimit);
}

LAYOUT(WarningMongo, kSame, "WarningMongo") {
  f("restrainWarning", r.RestrainWarning);
  f("rules", r.Rules);
}

LAYOUT(RelationsMongo, kSame, "Relations") {
  f("child", r.Child);
  f("parent", r.Parent);
}

// A whole stored document, so its id is read from "_id", while its JSON form still says "id".
LAYOUT(ModelMongo, kTopID, "ModelMongo") {
  f("id", r.ID);
  f("name", r.Name);
  f("computed", r.Computed);
  f("device", r.Device);
  f("warning", r.Warning);
  f("relations", r.Relations);
}

LAYOUT(NodeCustomMongo, kSame, "NodeCustom") {
  f("intervalTime", r.IntervalTime);
  f("YPMC", r.YPMC);
}

// Like ModelMongo, a top-level document with its id under "_id". The other keys, "parent" and
// "model" among them, are the same in both forms.
LAYOUT(NodeMongo, kTopID, "NodeMongo") {
  f("id", r.ID);
  f("name", r.Name);
  f("uid", r.UID);
  f("model", r.Model);
  f("parent", r.Parent);
  f("department", r.Department);
  f("device", r.Device);
  f("custom", r.Custom);
  f("models", r.Models);
  f("child", r.Child);
  f("hasChild", r.HasChild);
  f("computed", r.Computed);
  f("warning", r.Warning);
  f("offlined", r.Offlined);
  f("timeoutTime", r.TimeoutTime);
  f("connectTime", r.ConnectTime);
  f("createTime", r.CreateTime);
  f("status", r.Status);
  f("type", r.Type);
}

#undef LAYOUT

// Changes ASCII letters only and does not depend on the locale. In kTopID mode the whole key must
// equal "id", so "uid" stays as it is.
std::string BSONKey(BSONKeys keys, std::string_view json_key) {
  std::string k(json_key);
  switch (keys) {
    case BSONKeys::kSame: break;
    case BSONKeys::kLower:
      for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      break;
    case BSONKeys::kTopID:
      if (k == "id") k = "_id";
      break;
  }
  return k;
}

template <class R>
Result<R> DecodeBSON(const mongodb::Document& doc) {
  R out{};
  Status st;
  // Fields calls this for each listed field and cannot be stopped early. The first error is
  // therefore kept in `st`, and later calls return at once, so that error is the one reported.
  Layout<R>::Fields(out, [&](std::string_view key, auto& field) {
    if (!st) return;
    // The target type comes from the field itself. decltype gives a reference here, which must be
    // stripped before it can name the type to decode.
    auto value = mongodb::DecodeField<std::remove_cvref_t<decltype(field)>>(doc, BSONKey(Layout<R>::kKeys, key));
    if (value) {
      field = std::move(*value);
    } else {
      st = service::errors::Fail(std::move(value).error());
    }
  });
  // Discards whatever was filled in before the failure, so the caller gets either the whole record
  // or the error.
  if (!st) return service::errors::Fail(std::move(st).error());
  return out;
}

// JSON of one field: generic store values through their JSON form, the rest
// through the codec's own rules.
template <class T>
json::Ordered FieldJSON(const T& v) {
  // Only an exact type match takes one of the first three branches; a container or optional around
  // such a type goes to the codec. Documents and arrays are copied into an AnyValue first, because
  // that is the form passed to mongodb::ToJSON.
  if constexpr (std::is_same_v<T, AnyValue>) {
    return json::Ordered(mongodb::ToJSON(v));
  } else if constexpr (std::is_same_v<T, DocumentValue>) {
    return json::Ordered(mongodb::ToJSON(AnyValue(v)));
  } else if constexpr (std::is_same_v<T, mongodb::Array>) {
    return json::Ordered(mongodb::ToJSON(AnyValue(v)));
  } else {
    return json::RecordEncoder::ToOrdered(v);
  }
}

template <class R>
json::Ordered EncodeJSON(const R& r) {
  json::RecordEncoder e;
  // Keys are put in the order of the record's layout, so reordering its lines reorders the output.
  Layout<R>::Fields(r, [&](std::string_view key, const auto& field) { e.Put(key, FieldJSON(field)); });
  return e.Done();
}

template <class R>
Result<R> DecodeJSON(const json::Value& v) {
  R out{};
  // Collects the outcome of all fields; nothing is checked inside the walk, and `out` may be used
  // only after Done has reported success below.
  json::RecordDecoder d(v, Layout<R>::kName);
  Layout<R>::Fields(out, [&](std::string_view key, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    // Generic store values are built by mongodb::FromJSON, so they get a Custom conversion; typed
    // fields use the decoder's own rules. The three cases mirror those in FieldJSON, and a further
    // generic type needs a branch in both.
    if constexpr (std::is_same_v<T, AnyValue>) {
      d.Custom(key, field,
               [](const json::Value& m, const json::Place&) -> Result<AnyValue> { return mongodb::FromJSON(m); });
    } else if constexpr (std::is_same_v<T, DocumentValue>) {
      d.Custom(key, field, [](const json::Value& m, const json::Place& where) -> Result<DocumentValue> {
        // The kind is tested before the conversion because the line below dereferences what Get
        // returns, which is null when the value is not a document. A number or an array is
        // answered with a type error that carries its place in the input.
        if (!m.is_object())
          return service::errors::Fail(json::decode::TypeError(m, where, "map[string]interface {}").error());
        return std::move(*mongodb::FromJSON(m).Get<DocumentValue>());
      });
    } else if constexpr (std::is_same_v<T, mongodb::Array>) {
      d.Custom(key, field, [](const json::Value& m, const json::Place& where) -> Result<mongodb::Array> {
        // The same guard for arrays: an object or a string is refused before the pointer is used.
        if (!m.is_array()) return service::errors::Fail(json::decode::TypeError(m, where, "[]interface {}").error());
        return std::move(*mongodb::FromJSON(m).Get<mongodb::Array>());
      });
    } else {
      d.Field(key, field);
    }
  });
  STATUS_RETURN_IF_ERROR(d.Done());
  return out;
}

}  // namespace

// Defines the three public functions for one record. The std::type_identity argument carries no
// data; it selects the overload, since functions cannot differ by return type alone, and it lets a
// call find the function through the record's namespace.
#define RECORD_CODECS(R)                                                                                 \
  Result<R> FromBSON(const mongodb::Document& doc, std::type_identity<R>) { return DecodeBSON<R>(doc); } \
  json::Ordered ToJSON(const R& r) { return EncodeJSON(r); }                                             \
  Result<R> FromJSON(const json::Value& v, std::type_identity<R>) { return DecodeJSON<R>(v); }

// Each record with a layout has its line here, the nested ones included, so that they can be
// converted on their own as well. A new record needs both a LAYOUT and a line in this list.
RECORD_CODECS(IDNameMongo)
RECORD_CODECS(ExtraTagMongo)
RECORD_CODECS(NetworkMongo)
RECORD_CODECS(OnlineSettingMongo)
RECORD_CODECS(DeviceSettingsMongo)
RECORD_CODECS(TagRulesMongo)
RECORD_CODECS(WarnSettingMongo)
RECORD_CODECS(TagMongo)
RECORD_CODECS(DeviceMongo)
RECORD_CODECS(ComputedMongo)
RECORD_CODECS(BlockSettingMongo)
RECORD_CODECS(ExecutionSettingMongo)
RECORD_CODECS(RuleMongo)
RECORD_CODECS(WarningMongo)
RECORD_CODECS(RelationsMongo)
RECORD_CODECS(ModelMongo)
RECORD_CODECS(NodeCustomMongo)
RECORD_CODECS(NodeMongo)

#undef RECORD_CODECS

}  // namespace app::model
