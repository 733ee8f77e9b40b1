// Decoding of listing entries sent as JSON between a cluster manager and its
// workers.
#pragma once

#include <nlohmann/json.hpp>

#include "object/storage.h"

namespace velk::object {

// One decoded JSON object to an entry. "key" (string), "size" (number),
// "mtime" (number, nanoseconds since the Unix epoch) and "isdir" (boolean)
// make an obj; when "mode" is present the entry is a file and "owner",
// "group" (strings), "mode" (number) and "isSymlink" (boolean) are read as
// well. Numbers with a fraction are truncated. A missing key or a value of
// another JSON type is refused with an error naming the key.
Result<ObjectPtr> UnmarshalObject(const nlohmann::json& table);

}  // namespace velk::object
