// The three-level XML documents of the configuration store: a root element, its sections and
// their fields, each field one text value. Owns the lenient pull reader, the writer of the
// fixed file form (BOM, declaration, three-space indentation, CRLF), loading a document from
// a file and the crash-safe save. Called by the configuration and statistics mappings and by
// the engine's host thread, which builds documents with section_or_append/set and saves them.
//
//   XmlDocument doc;                                  // root "Settings", no sections
//   doc.section_or_append("WatchDog").set("Enabled", "1");
//   save_document(doc, "/data/Quillmere/x.xml");      // via x.xml.tmp, fsync'd, renamed
//   auto back = load_document("/data/Quillmere/x.xml");
//   back->section("watchdog")->get("ENABLED");        // "1": names ignore ASCII case
//
// Reading is lenient where stored files may be sloppy: no markup at all is an empty
// document, a later top-level element replaces the root, elements left open at the end are
// not an error, namespace prefixes are dropped, invalid UTF-8 becomes U+FFFD and the declared
// encoding is ignored. It refuses mismatched or stray end tags, unclosed markup and
// references it cannot resolve. A document type declaration is skipped, never expanded:
// only the five predefined entities and numeric references are known.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-config/config_error.hpp"

namespace qmr::config {

// True when a and b are equal once the ASCII letters A-Z are taken as a-z; every other
// byte must match exactly.
bool names_equal(std::string_view a, std::string_view b);

struct XmlField {
  std::string name;
  std::string value;
  bool operator==(const XmlField&) const = default;
};

struct XmlSection {
  std::string name;
  std::vector<XmlField> fields;

  // The value of the first field with that name (ASCII case ignored), or none.
  const std::string* get(std::string_view field_name) const;
  // A copy of that value, or "" when there is no such field.
  std::string get_string(std::string_view field_name) const;
  // Replaces the first field of that name in place (its spelling and place kept), else
  // appends a new field.
  void set(std::string_view field_name, std::string value);
  // set() for a value of one character, or an empty value when c is '\0'.
  void set_char(std::string_view field_name, char c);

  bool operator==(const XmlSection&) const = default;
};

struct XmlDocument {
  std::string root = "Settings";
  std::vector<XmlSection> sections;  // document order; names may repeat

  // The first section with that name (ASCII case ignored), or none.
  const XmlSection* section(std::string_view name) const;
  XmlSection* section(std::string_view name);
  // The first section with that name; a new empty one is appended when there is none. The
  // reference stays valid until the next section is appended.
  XmlSection& section_or_append(std::string_view name);

  bool operator==(const XmlDocument&) const = default;
};

// What the reader met beyond the document it returns. A text without markup reads as an
// empty "Settings" document, and an empty-element tag at the top is no root, so only this
// tells which element the text really is; and this program's own saves close every
// element, so one left open at the end means the file was cut short or damaged from outside.
struct DocumentShape {
  std::string top_element;    // the name (prefix dropped) of the last top-level element, start
                              // or empty-element tag; empty when there is none
  std::size_t left_open = 0;  // elements still open at the end of the input
};

// Builds the document from the bytes of a file; ConfigError::Xml when the reader refuses
// it (nothing of a partly read document is returned). `shape`, when given, is filled on
// success.
[[nodiscard]] std::expected<XmlDocument, ConfigError> parse_document(std::string_view bytes,
                                                                     DocumentShape* shape = nullptr);

// The bytes of the document in the stored form. Fields with empty values are left out.
std::string write_document(const XmlDocument& document);

// Reads and parses a file; a file that does not exist is an empty "Settings" document.
// A folder is EISDIR; anything else but a regular file (a FIFO, a device) is an Io error
// shown as "not a regular file", found without waiting on it.
// `shape` as for parse_document (a missing file has none: no root, nothing open).
[[nodiscard]] std::expected<XmlDocument, ConfigError> load_document(const std::filesystem::path& path,
                                                                    DocumentShape* shape = nullptr);

// The sibling that a save writes first: the extension replaced by "xml.tmp"
// (x.xml -> x.xml.tmp, x -> x.xml.tmp).
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes bytes to the file crash-safely: creates the missing folders, writes the sibling
// temporary_path(path) (created anew, exclusively, never through a link), flushes it to
// disk, renames it over path and flushes the folder, so that after a crash or power loss
// the file is either the old one or the new one, whole. On failure the target is untouched
// and the temporary file may remain.
[[nodiscard]] std::expected<void, ConfigError> save_bytes(std::string_view bytes, const std::filesystem::path& path);

// save_bytes(write_document(document), path).
[[nodiscard]] std::expected<void, ConfigError> save_document(const XmlDocument& document,
                                                             const std::filesystem::path& path);

}  // namespace qmr::config
