/*
 * Tests the XML model with its reader and writer. An XmlDocument holds a root name and an ordered
 * list of XmlSections, each an ordered list of name and value fields looked up ignoring ASCII
 * case, taking the first match. write_document gives a fixed byte layout that parse_document reads
 * back. The reader skips declarations, comments, instructions and the document type, tolerates
 * elements left open at the end and replaces invalid UTF-8, but refuses mismatched tags, unclosed
 * markup and unknown references with a message. load_document and save_document add file access,
 * and saving goes through a temporary sibling that is renamed over the target.
 */
#include "qmr-config/xml.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qmr-test/files.hpp"
#include "qmr-test/temp_dir.hpp"

namespace qmr::config {
namespace {

XmlSection section(std::string name, std::vector<XmlField> fields = {}) { return {std::move(name), std::move(fields)}; }

// Reports the error text on failure and returns an empty document, so the test goes on and fails
// on its own checks.
XmlDocument parse_ok(std::string_view bytes) {
  auto doc = parse_document(bytes);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : to_string(doc.error()));
  return doc ? *doc : XmlDocument{};
}

using test::read_file;

TEST(XmlModel, LookupsIgnoreAsciiCaseOnlyAndTakeTheFirstMatch) {
  XmlSection s = section("Row1", {{"Mode", "1"}, {"MODE", "2"}, {"Ä", "x"}});
  ASSERT_NE(s.get("mode"), nullptr);
  EXPECT_EQ(*s.get("mode"), "1");
  // Only ASCII letters are folded, so the two spellings of this non-ASCII letter differ.
  EXPECT_EQ(s.get("ä"), nullptr);  // non-ASCII letters must be equal
  EXPECT_EQ(s.get_string("missing"), "");

  // set changes the first match in place and appends a name it does not find; set_char with a zero
  // character stores an empty value.
  s.set("mOdE", "3");  // replaces the first in place, keeping its spelling
  s.set("New", "4");
  s.set_char("Flag", '\0');
  EXPECT_EQ(s.fields, (std::vector<XmlField>{{"Mode", "3"}, {"MODE", "2"}, {"Ä", "x"}, {"New", "4"}, {"Flag", ""}}));

  XmlDocument doc;
  EXPECT_EQ(doc.root, "Settings");
  doc.section_or_append("WatchDog").set("Enabled", "1");
  // section_or_append also matches names ignoring case, so both calls reach the one WatchDog
  // section.
  doc.section_or_append("watchdog").set("Port", "9");
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(doc.sections[0].fields.size(), 2u);
  EXPECT_EQ(doc.section("ROW1"), nullptr);
}

TEST(XmlWriter, WritesTheStoredFormByteForByte) {
  XmlDocument doc;
  doc.section_or_append("WatchDog").set("Enabled", "1");
  doc.section_or_append("Row1").set("Empty", "");
  // The layout is a byte-order mark, the declaration, CRLF line ends, three spaces per level and
  // no line end after the root. Row1's empty field is not written, so it reads back as a section
  // without fields.
  const std::string expected =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<Settings>\r\n"
      "   <WatchDog>\r\n"
      "      <Enabled>1</Enabled>\r\n"
      "   </WatchDog>\r\n"
      "   <Row1>\r\n"
      "   </Row1>\r\n"
      "</Settings>";
  EXPECT_EQ(write_document(doc), expected);

  auto back = parse_ok(expected);
  EXPECT_EQ(back.root, "Settings");
  EXPECT_EQ(back.sections, (std::vector<XmlSection>{section("WatchDog", {{"Enabled", "1"}}), section("Row1")}));
}

TEST(XmlWriter, EscapesTheFiveCharactersAndWritesLineBreaksAsCrLf) {
  XmlDocument doc;
  doc.section_or_append("S").set("V", "a&b<c>d'e\"f\tg\r\nh\ni\rj");
  const std::string bytes = write_document(doc);
  // Only the five markup characters are escaped. Tab, CRLF and a lone CR pass unchanged, while a
  // lone LF is written as CRLF.
  EXPECT_NE(bytes.find("<V>a&amp;b&lt;c&gt;d&apos;e&quot;f\tg\r\nh\r\ni\rj</V>"), std::string::npos);
  auto back = parse_ok(bytes);
  EXPECT_EQ(back.sections[0].get_string("V"), "a&b<c>d'e\"f\tg\r\nh\r\ni\rj");
  // Saved again and again, as the server does at every change, the value stays as it is.
  for (int save = 0; save < 3; ++save) back = parse_ok(write_document(back));
  // The value holds steady because a written CRLF reads back as CRLF, so nothing grows from save
  // to save.
  EXPECT_EQ(back.sections[0].get_string("V"), "a&b<c>d'e\"f\tg\r\nh\r\ni\rj");
}

TEST(XmlWriter, ValuesLoseOuterWhiteSpaceOnARoundTrip) {
  XmlDocument doc;
  doc.section_or_append("S").set("A", " \t\r\n x y \n");
  doc.section_or_append("S").set("B", " \t\n ");
  auto back = parse_ok(write_document(doc));
  // Both set calls land in one section. Reading trims outer white space, so B becomes empty and,
  // being empty, is not stored.
  EXPECT_EQ(back.sections[0].fields, (std::vector<XmlField>{{"A", "x y"}}));
}

struct ReadCase {
  const char* what;
  std::string_view input;
  std::string root;
  std::vector<XmlSection> sections;
};

TEST(XmlReader, ReadsLeniently) {
  // A self-closing element alone gives no root. Text directly inside a field is joined while
  // deeper elements are dropped, giving 13. Trimming comes before references, so an encoded space
  // survives. A second top-level element takes over the root name, but its sections are added
  // after the first's.
  const ReadCase cases[] = {
      {"empty input", "", "Settings", {}},
      {"white space only", " \r\n\t", "Settings", {}},
      {"plain text", "hello & goodbye", "Settings", {}},
      {"byte-order mark only", "\xEF\xBB\xBF", "Settings", {}},
      {"only an empty element", "<Other/>", "Settings", {}},
      {"an empty root element", "<Other></Other>", "Other", {}},
      {"prefixes are dropped", "<a:Settings><b:Row1/></a:Settings>", "Settings", {section("Row1")}},
      {"later field of same name replaces in place",
       "<S><R><Mode>0</Mode><X>7</X><mode>2</mode></R></S>",
       "S",
       {section("R", {{"Mode", "2"}, {"X", "7"}})}},
      {"empty fields are not stored", "<S><R><Mode/><Time></Time><D>  </D></R></S>", "S", {section("R")}},
      {"text at other depths is ignored; deeper elements too",
       "<S>t<R>x<Mode>1<X>2</X>3</Mode></R></S>",
       "S",
       {section("R", {{"Mode", "13"}})}},
      {"trimming comes before references", "<S><R><F>&#32;x</F></R></S>", "S", {section("R", {{"F", " x"}})}},
      {"references",
       "<S><R><F>&amp;&lt;&gt;&apos;&quot;&#65;&#x42;&#xe8;</F></R></S>",
       "S",
       {section("R", {{"F", "&<>'\"AB\xC3\xA8"}})}},
      {"CDATA kept as it stands",
       "<S><R><F><![CDATA[ <a>&x; ]]></F></R></S>",
       "S",
       {section("R", {{"F", " <a>&x; "}})}},
      {"sections of one name are all kept", "<S><Row/><Row/></S>", "S", {section("Row"), section("Row")}},
      {"a second top-level element replaces the root", "<A><R1/></A><B><R2/></B>", "B", {section("R1"), section("R2")}},
      {"unclosed elements at the end", "<S><R><F>v", "S", {section("R")}},
      {"field closed at the end", "<S><R><F>v</F>", "S", {section("R", {{"F", "v"}})}},
      {"declaration, comments, instructions, doctype skipped",
       "<?xml version=\"1.0\" encoding=\"latin-1\"?><!DOCTYPE S [<!ENTITY e \"x\"> <!-- ] > --> ]><!-- c -->"
       "<S><?pi x?><R><!-- <F>no</F> --><F>yes</F></R></S>",
       "S",
       {section("R", {{"F", "yes"}})}},
      {"attributes with quoted >", "<S a='>'><R b=\"x>y\"><F c='1'>v</F></R></S>", "S", {section("R", {{"F", "v"}})}},
      {"invalid UTF-8 becomes U+FFFD",
       "<S><R\xFF><F>a\xC3(\xE2\x82</F></R\xFF></S>",
       "S",
       {section("R\xEF\xBF\xBD", {{"F", "a\xEF\xBF\xBD(\xEF\xBF\xBD"}})}},
      {"unresolvable reference outside a field is not looked at", "<S>&nope;<R>&nope;</R></S>", "S", {section("R")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = parse_ok(c.input);
    EXPECT_EQ(doc.root, c.root);
    EXPECT_EQ(doc.sections, c.sections);
  }
}

TEST(XmlReader, ManyFieldsKeepTheFirstMatchRule) {
  // Past a few dozen fields the reader indexes the names; the rule must stay the same.
  std::string text = "<S><R>";
  for (int i = 0; i < 40; ++i)
    text += "<F" + std::to_string(i) + ">v" + std::to_string(i) + "</F" + std::to_string(i) + ">";
  // f3 and new replace the earlier F3 and NEW in place under their first spelling, so the count
  // stays at the 40 fields plus NEW, while R2 is a section of its own and keeps its own f3.
  text += "<f3>again</f3><NEW>n</NEW><f39>last</f39><new>m</new></R><R2><f3>other</f3></R2></S>";
  const auto doc = parse_ok(text);
  ASSERT_EQ(doc.sections.size(), 2u);
  const auto& fields = doc.sections[0].fields;
  ASSERT_EQ(fields.size(), 41u);
  EXPECT_EQ(fields[3], (XmlField{"F3", "again"}));
  EXPECT_EQ(fields[39], (XmlField{"F39", "last"}));
  EXPECT_EQ(fields[40], (XmlField{"NEW", "m"}));
  EXPECT_EQ(doc.sections[1].fields, (std::vector<XmlField>{{"f3", "other"}}));
}

TEST(XmlReader, RefusesMalformedMarkupWithAClearMessage) {
  // Offsets count bytes from the start of the input to the '<' that opens the faulty tag or
  // markup. Prefixed names are compared whole, so a:S is not closed by b:S. Entities declared in a
  // document type are not resolved. Character references must be well-formed numbers naming a code
  // point that is not zero, a surrogate or beyond U+10FFFF.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<Settings><Row1></Row2></Settings>", "xml: end tag </Row2> at byte 16 does not match the start tag <Row1>"},
      {"<S></S></S>", "xml: end tag </S> at byte 7 has no start tag"},
      {"</S>", "xml: end tag </S> at byte 0 has no start tag"},
      {"<a:S></b:S>", "xml: end tag </b:S> at byte 5 does not match the start tag <a:S>"},
      {"<S><R", "xml: unclosed tag starting at byte 3"},
      {"<S a='>", "xml: unclosed tag starting at byte 0"},
      {"<S><!-- x", "xml: unclosed comment starting at byte 3"},
      {"<S><R><F><![CDATA[x", "xml: unclosed CDATA section starting at byte 9"},
      {"<?xml", "xml: unclosed processing instruction starting at byte 0"},
      {"<!DOCTYPE S [ <!ENTITY x 'y'>", "xml: unclosed document type declaration starting at byte 0"},
      {"<!ELEMENT x>", "xml: unknown markup '<!ELEMENT ' at byte 0"},
      {"<S><R><F>&nope;</F></R></S>", "xml: unknown entity '&nope;'"},
      {"<!DOCTYPE S [<!ENTITY e 'x'>]><S><R><F>&e;</F></R></S>", "xml: unknown entity '&e;'"},
      {"<S><R><F>a & b</F></R></S>", "xml: unterminated reference '& b'"},
      {"<S><R><F>a &amp</F></R></S>", "xml: unterminated reference '&amp'"},
      {"<S><R><F>&#0;</F></R></S>", "xml: invalid character reference '&#0;'"},
      {"<S><R><F>&#xD800;</F></R></S>", "xml: invalid character reference '&#xD800;'"},
      {"<S><R><F>&#x110000;</F></R></S>", "xml: invalid character reference '&#x110000;'"},
      {"<S><R><F>&#12a;</F></R></S>", "xml: invalid character reference '&#12a;'"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto doc = parse_document(input);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().is_xml());
    EXPECT_EQ(to_string(doc.error()), message);
  }
}

TEST(XmlFiles, MissingFileIsAnEmptyDocumentOtherErrorsAreIo) {
  test::TempDir dir;
  auto doc = load_document(dir.path() / "none.xml");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, XmlDocument{});

  // A folder in the file's place is an I/O error carrying the system message for reading a
  // directory, while a missing file is no error at all.
  auto err = load_document(dir.path());  // a folder cannot be read as a file
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().is_io());
  EXPECT_EQ(to_string(err.error()), std::error_code(EISDIR, std::system_category()).message());
}

TEST(XmlFiles, TemporarySiblingReplacesTheExtension) {
  // The extension, if any, is replaced by .xml.tmp, so a name without one gains it.
  EXPECT_EQ(temporary_path("/d/x.xml"), "/d/x.xml.tmp");
  EXPECT_EQ(temporary_path("/d/x"), "/d/x.xml.tmp");
  EXPECT_EQ(temporary_path("/d/x.cfg"), "/d/x.xml.tmp");
}

TEST(XmlFiles, SaveCreatesFoldersReplacesTheFileAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto target = dir.path() / "a" / "b" / "c.xml";
  XmlDocument doc;
  doc.section_or_append("Row1").set("Id", "one");
  ASSERT_TRUE(save_document(doc, target).has_value());
  doc.section_or_append("Row1").set("Id", "two");
  // Missing parent folders are created, and the second save replaces the first file whole.
  ASSERT_TRUE(save_document(doc, target).has_value());

  EXPECT_EQ(read_file(target), write_document(doc));
  EXPECT_FALSE(std::filesystem::exists(temporary_path(target)));
  auto back = load_document(target);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, doc);
}

TEST(XmlFiles, FailedRenameLeavesTargetAndTemporary) {
  test::TempDir dir;
  // A non-empty folder in the target's place: the rename over it must fail.
  const auto target = dir.path() / "c.xml";
  // Renaming onto a non-empty folder fails, so the target stays as it was and the temporary holds
  // the full document.
  std::filesystem::create_directories(target / "inside");
  XmlDocument doc;
  doc.section_or_append("Row1").set("Id", "x");
  auto saved = save_document(doc, target);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is_io());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_EQ(read_file(temporary_path(target)), write_document(doc));

  // A stale temporary is overwritten by the next save that succeeds.
  std::filesystem::remove_all(target);
  // With the folder gone, the stale temporary is overwritten and renamed into place.
  ASSERT_TRUE(save_document(doc, target).has_value());
  EXPECT_EQ(read_file(target), write_document(doc));
}

TEST(XmlFiles, FolderThatCannotBeCreatedIsAnIoError) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The parent path runs through a regular file, so creating the folders fails and the error is
  // I/O.
  auto saved = save_document(XmlDocument{}, dir.path() / "file" / "c.xml");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is_io());
}

}  // namespace
}  // namespace qmr::config
