// Rewriters between the platform's "id" convention and the store's "_id".
//
// Documents are Document values (unordered); OrderedDocuments, texts,
// numbers and other kinds pass through unchanged. Each function takes its
// argument by value and returns the rewritten value: move a value in to have
// it rewritten without a copy.
#pragma once

#include <string_view>

#include "service/init/mongodb/value.h"

namespace service::init::mongodb {

// What RemoveEmptyOrNilArray puts in place of a filter whose "$in" or "$nin"
// has no values: the caller drops it.
inline constexpr std::string_view kDropBadValueEmptyArray = "dropBadValueEmptyArray";

// At every depth: in each Document the key "_id" becomes "id" (its value
// replaces an existing "id"); Arrays have each element rewritten.
Value ConvertKeyUnderlineID(Value data);

// The reverse for a document about to be stored: at the top level of a
// Document the key "id" becomes "_id" (its value replaces an existing "_id");
// the values of every key, and the elements of a top-level Array, are
// rewritten with ConvertKeyUnderlineID, so nested documents keep or get "id".
Value ConvertKeyID(Value data);

// Cleans a query filter at every depth:
//   - a Document whose "$in" or "$nin" is null or an empty Array becomes the
//     text kDropBadValueEmptyArray, and a key holding that text is removed;
//   - a key beginning with "$" whose cleaned value is an empty Array is
//     removed;
//   - the key "id" becomes "_id", a key ending in "Id" becomes the key
//     without it followed by "._id" (modelId -> model._id);
//   - Arrays lose the elements that came out as empty Documents.
Value RemoveEmptyOrNilArray(Value data);

}  // namespace service::init::mongodb
