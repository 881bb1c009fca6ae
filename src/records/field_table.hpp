#pragma once

// One table per run of a record's fields, read and written by the same
// entries so that the reader and the writer cannot drift apart.
// Internal to records.

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "records/json_reader.hpp"
#include "records/records.hpp"

namespace caldrix::records::detail {

// One member of record R and the JSON key it travels under.
template <typename R>
struct Field {
  using Member = std::variant<std::string R::*, std::int64_t R::*, std::vector<std::string> R::*,
                              std::vector<ScheduleEntry> R::*>;

  constexpr Field(const char* k, Member m, bool omitEmpty = false)
      : key(k), member(m), omitWhenEmpty(omitEmpty) {}

  const char* key;
  Member member;
  // Left out of the JSON form while empty (or 0).
  bool omitWhenEmpty;
};

inline constexpr bool kOmitWhenEmpty = true;

template <typename T>
OrderedJson WireValue(const T& v) {
  return v;
}
inline OrderedJson WireValue(const std::vector<ScheduleEntry>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& e : list) arr.push_back(ToJson(e));
  return arr;
}

inline void ReadValue(JsonReader& r, const char* key, std::string& out) { r.String(key, out); }
inline void ReadValue(JsonReader& r, const char* key, std::int64_t& out) { r.Int(key, out); }
inline void ReadValue(JsonReader& r, const char* key, std::vector<std::string>& out) {
  r.StringList(key, out);
}
inline void ReadValue(JsonReader& r, const char* key, std::vector<ScheduleEntry>& out) {
  r.List<ScheduleEntry>(key, out, DecodeScheduleEntry);
}

// Writes the run's members of `rec`, in table order. `Rec` may be R or a
// record built on R.
template <typename Run, typename Rec>
void WriteRun(OrderedJson& j, const Run& run, const Rec& rec) {
  for (const auto& f : run) {
    std::visit(
        [&](auto member) {
          const auto& v = rec.*member;
          if (f.omitWhenEmpty && v == std::remove_cvref_t<decltype(v)>{}) return;
          j[f.key] = WireValue(v);
        },
        f.member);
  }
}

template <typename Run, typename Rec>
void ReadRun(JsonReader& r, const Run& run, Rec& rec) {
  for (const auto& f : run) {
    std::visit([&](auto member) { ReadValue(r, f.key, rec.*member); }, f.member);
  }
}

// A record's JSON form from its runs (a tuple of tables), in order.
template <typename Runs, typename Rec>
OrderedJson WriteRuns(const Runs& runs, const Rec& rec) {
  OrderedJson j = OrderedJson::object();
  std::apply([&](const auto&... run) { (WriteRun(j, run, rec), ...); }, runs);
  return j;
}

template <typename Runs, typename Rec>
void ReadRuns(JsonReader& r, const Runs& runs, Rec& rec) {
  std::apply([&](const auto&... run) { (ReadRun(r, run, rec), ...); }, runs);
}

}  // namespace caldrix::records::detail
