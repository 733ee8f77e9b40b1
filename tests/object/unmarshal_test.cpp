// Decoding of JSON listing entries: both entry kinds, times, and refusal of
// incomplete or mistyped input.
#include "object/unmarshal.h"

#include <gtest/gtest.h>

namespace velk::object {
namespace {

using json = nlohmann::json;

TEST(UnmarshalObject, PlainEntryWithoutMode) {
  auto o = UnmarshalObject(json::parse(
      R"({"key":"a/b.txt","size":12.9,"mtime":1500000000000000000,"isdir":false})"));
  ASSERT_TRUE(o.ok()) << o.status().ToString();
  // An entry without "mode" must become a plain object, so that callers can tell from the type
  // whether file attributes are present.
  EXPECT_EQ(dynamic_cast<File*>(o->get()), nullptr);
  EXPECT_EQ((*o)->Key(), "a/b.txt");
  // A fractional size is accepted and cut towards zero, not rounded: 12.9 becomes 12.
  EXPECT_EQ((*o)->Size(), 12);
  EXPECT_FALSE((*o)->IsSymlink());
  EXPECT_FALSE((*o)->IsDir());
  // 14 July 2017, 02:40:00 UTC.
  EXPECT_EQ(UnixSeconds((*o)->Mtime()), 1500000000);
}

TEST(UnmarshalObject, FileEntryWithMode) {
  // The mtime is written as a floating-point number here. It must decode like the integer form:
  // 1.5e18 nanoseconds are 1500000000 seconds.
  auto o = UnmarshalObject(json::parse(
      R"({"key":"d/","size":0,"mtime":1.5e18,"isdir":true,"owner":"alice","group":"staff",
          "mode":16877,"isSymlink":true})"));
  ASSERT_TRUE(o.ok()) << o.status().ToString();
  auto* f = dynamic_cast<File*>(o->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Owner(), "alice");
  EXPECT_EQ(f->Group(), "staff");
  EXPECT_EQ(f->Mode(), 16877u);
  EXPECT_TRUE(f->IsSymlink());
  EXPECT_TRUE(f->IsDir());
  EXPECT_EQ(UnixSeconds(f->Mtime()), 1500000000);
}

TEST(UnmarshalObject, RefusesMissingKeysAndWrongTypes) {
  // The first four entries each lack one required key, and the next three have a wrong type. Once
  // "mode" is present, owner, group and isSymlink become required, and mode must be a non-negative
  // number. The size 1e300 does not fit a 64-bit integer, and the last two are not JSON objects.
  const char* bad[] = {
      R"({"size":1,"mtime":0,"isdir":false})",
      R"({"key":"a","mtime":0,"isdir":false})",
      R"({"key":"a","size":1,"isdir":false})",
      R"({"key":"a","size":1,"mtime":0})",
      R"({"key":1,"size":1,"mtime":0,"isdir":false})",
      R"({"key":"a","size":"1","mtime":0,"isdir":false})",
      R"({"key":"a","size":1,"mtime":0,"isdir":"false"})",
      R"({"key":"a","size":1,"mtime":0,"isdir":false,"mode":420})",
      R"({"key":"a","size":1,"mtime":0,"isdir":false,"mode":"420","owner":"u","group":"g","isSymlink":false})",
      R"({"key":"a","size":1,"mtime":0,"isdir":false,"mode":420,"owner":"u","group":"g"})",
      R"({"key":"a","size":1,"mtime":0,"isdir":false,"mode":-1,"owner":"u","group":"g","isSymlink":false})",
      R"({"key":"a","size":1e300,"mtime":0,"isdir":false})",
      R"(["key","a"])",
      R"(null)",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Each text is valid JSON, so the refusal comes from UnmarshalObject; malformed text would
    // make json::parse throw.
    auto o = UnmarshalObject(json::parse(text));
    EXPECT_FALSE(o.ok());
  }
}

}  // namespace
}  // namespace velk::object
