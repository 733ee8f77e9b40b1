// JSON to listing entries.
#include "object/unmarshal.h"

#include <cmath>
#include <limits>

#include "utils/quote.h"

namespace velk::object {

namespace {

using json = nlohmann::json;

// Turns one decoded JSON object into a listing entry, stopping at the first missing or ill-typed
// key. UnmarshalObject reads the keys in a fixed order through typed helpers, each of which looks
// its key up here and then checks the JSON type before converting, so a bad value comes back as a
// status naming the key. The pointer returned here points into the caller's table and is valid
// only while that table lives unchanged.
Result<const json*> field(const json& t, const char* name) {
  auto it = t.find(name);
  if (it == t.end()) return Errorf(Code::kInvalid, "decode entry: missing {}", utils::Quote(name));
  return &*it;
}

Result<std::string> stringField(const json& t, const char* name) {
  auto f = field(t, name);
  if (!f.ok()) return f.status();
  if (!(*f)->is_string()) return Errorf(Code::kInvalid, "decode entry: {} is not a string", utils::Quote(name));
  return (*f)->get<std::string>();
}

Result<bool> boolField(const json& t, const char* name) {
  auto f = field(t, name);
  if (!f.ok()) return f.status();
  if (!(*f)->is_boolean()) return Errorf(Code::kInvalid, "decode entry: {} is not a boolean", utils::Quote(name));
  return (*f)->get<bool>();
}

Result<int64_t> intField(const json& t, const char* name) {
  auto f = field(t, name);
  if (!f.ok()) return f.status();
  const json& v = **f;
  if (v.is_number_integer()) {
    // An unsigned value above the int64_t maximum, such as 9223372036854775808, would turn
    // negative in the conversion below, so it is refused first.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Errorf(Code::kInvalid, "decode entry: {} is out of range", utils::Quote(name));
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // Truncation goes toward zero: 12.7 gives 12 and -12.7 gives -12.
    double d = std::trunc(v.get<double>());
    // Converting a NaN, an infinity or an out-of-range double to int64_t is undefined behaviour.
    // The limit of 9.2e18 lies just inside the int64_t range of about 9.22e18, so the cast below
    // fits.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      return Errorf(Code::kInvalid, "decode entry: {} is out of range", utils::Quote(name));
    }
    return static_cast<int64_t>(d);
  }
  return Errorf(Code::kInvalid, "decode entry: {} is not a number", utils::Quote(name));
}

}  // namespace

Result<ObjectPtr> UnmarshalObject(const json& table) {
  if (!table.is_object()) return Status(Code::kInvalid, "decode entry: not a JSON object");
  auto key = stringField(table, "key");
  if (!key.ok()) return key.status();
  auto size = intField(table, "size");
  if (!size.ok()) return size.status();
  auto mtime = intField(table, "mtime");
  if (!mtime.ok()) return mtime.status();
  auto isDir = boolField(table, "isdir");
  if (!isDir.ok()) return isDir.status();
  Time t{std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(*mtime))};
  // The presence of "mode" alone selects the entry type. A null "mode" still counts as present and
  // then fails in intField.
  if (!table.contains("mode")) {
    return ObjectPtr(std::make_shared<obj>(std::move(*key), *size, t, *isDir));
  }
  auto owner = stringField(table, "owner");
  if (!owner.ok()) return owner.status();
  auto group = stringField(table, "group");
  if (!group.ok()) return group.status();
  auto mode = intField(table, "mode");
  if (!mode.ok()) return mode.status();
  // Checked while still 64 bits wide, because the narrowing to uint32_t below would silently drop
  // the high bits.
  if (*mode < 0 || *mode > int64_t{0xFFFFFFFF}) {
    return Status(Code::kInvalid, "decode entry: \"mode\" is out of range");
  }
  auto isSymlink = boolField(table, "isSymlink");
  if (!isSymlink.ok()) return isSymlink.status();
  return ObjectPtr(std::make_shared<file>(std::move(*key), *size, t, *isDir, std::move(*owner),
                                          std::move(*group), static_cast<uint32_t>(*mode),
                                          *isSymlink));
}

}  // namespace velk::object
