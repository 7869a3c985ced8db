// The field-list protocol of configuration records.
//
// A record takes part in decoding and printing through
// `VisitFields(v, record)`, declared beside the record and found by
// argument-dependent lookup, which calls
//   v("Name", record.Name)                  for an ordinary field,
//   v("Name", record.Name, Show::kSecret)   for a secret (masked when printed),
//   v("Name", record.Name, Show::kAddress)  for a connection address whose
//                                           password part is masked.
// The same visit serves decoding and printing (service/config/codec.h), so
// the printed keys and their order are always the declared ones. A package
// that owns a settings record needs only this header to declare its list.
#pragma once

namespace service::config {

enum class Show { kPlain, kSecret, kAddress };

}  // namespace service::config
