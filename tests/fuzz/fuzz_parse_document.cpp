// The XML reader on any bytes. A document it accepts must survive the writer and the reader
// unchanged whenever its names are plain and its values carry no line break or outer
// white space (those are the only things the stored form changes).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qmr-config/xml.hpp"

namespace {

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool stable_value(std::string_view value) {
  return !value.empty() && value.find_first_of("\r\n") == std::string_view::npos && !is_space(value.front()) &&
         !is_space(value.back());
}

bool writes_back_unchanged(const qmr::config::XmlDocument& doc) {
  if (!plain_name(doc.root)) return false;
  for (const auto& section : doc.sections) {
    if (!plain_name(section.name)) return false;
    for (const auto& field : section.fields) {
      if (!plain_name(field.name) || !stable_value(field.value)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = qmr::config::parse_document(bytes);
  if (!doc) {
    if (!doc.error().is_xml()) std::abort();
    return 0;
  }
  const std::string written = qmr::config::write_document(*doc);
  auto again = qmr::config::parse_document(written);
  if (writes_back_unchanged(*doc) && (!again || *again != *doc)) std::abort();
  return 0;
}
