#include "qmr-config/secret.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qmr-config/config.hpp"
#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"

namespace qmr::config {
namespace {

// HOME pointed at a folder of its own for one test, so it gets (or lacks) a key of its own.
class OwnHome {
 public:
  OwnHome() : saved_(std::getenv("HOME")) { ::setenv("HOME", dir_.path().c_str(), 1); }
  ~OwnHome() { ::setenv("HOME", saved_.c_str(), 1); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  std::string saved_;
  test::TempDir dir_;
};

using test::read_file;

domain::Job job_with_password(std::string password) {
  domain::Job job;
  job.id = "j1";
  job.transfers.push_back(domain::Transfer{true, "ftp://host/x", "operator", std::move(password), "/d", "", false, true});
  return job;
}

TEST(Secret, ProtectsWithAKeyCreatedOnFirstUse) {
  OwnHome home;
  const auto key = home.path() / ".config" / "qmr-server" / "secret.key";
  EXPECT_EQ(secret_key_path(), key);
  EXPECT_FALSE(std::filesystem::exists(key));

  auto a = protect_password("s3cret pw");
  auto b = protect_password("s3cret pw");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(a->starts_with("qmr1:"));
  EXPECT_NE(*a, *b);  // a new nonce every time
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  EXPECT_EQ(unprotect_password(*a), "s3cret pw");
  EXPECT_EQ(unprotect_password(*b), "s3cret pw");

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto empty = protect_password("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(Secret, PlainValuesPassAndUnopenableOnesReadEmpty) {
  OwnHome home;
  auto good = protect_password("pw");
  ASSERT_TRUE(good.has_value());
  std::string tampered = *good;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';

  const std::pair<std::string, std::string> cases[] = {
      {"hand-written", "hand-written"},
      {"", ""},
      {"QMR1:abc", "QMR1:abc"},  // the prefix is exact
      {tampered, ""},
      {"qmr1:", ""},
      {"qmr1:not base64!", ""},
      {"qmr1:AAAA", ""},  // too short for nonce and tag
      {good->substr(0, good->size() - 4), ""},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(unprotect_password(stored), expected);
  }
}

TEST(Secret, ConfigurationHoldsNoPasswordInTheClearAndReadsItBack) {
  OwnHome home;
  const std::string password = "Sup3r-Secret&<pw>";
  std::vector<JobEntry> jobs{JobEntry{job_with_password(password), std::nullopt, false}};
  const auto file = home.path() / "Quillmere_Configuration.xml";
  auto doc = config_document(WatchdogSettings{}, jobs);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(save_document(*doc, file).has_value());

  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.find("Sup3r"), std::string::npos);
  EXPECT_NE(bytes.find("<FileSource_Password1>qmr1:"), std::string::npos);

  auto cfg = load_config(file);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->jobs.at(0).job.transfers.at(0).password, password);
}

TEST(Secret, ProfileProtectedWithAnotherKeyReadsAnEmptyPassword) {
  std::string bytes;
  {
    OwnHome first;
    XmlDocument doc;
    ASSERT_TRUE(write_job(job_with_password("elsewhere"), doc.section_mut("Row1")).has_value());
    bytes = write_document(doc);
  }
  OwnHome second;
  auto doc = parse_document(bytes);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(read_job(doc->sections.at(0)).transfers.at(0).password, "");  // no key here at all
  ASSERT_TRUE(protect_password("make a key").has_value());
  EXPECT_EQ(read_job(doc->sections.at(0)).transfers.at(0).password, "");  // a key, but another one
}

TEST(Secret, NoKeyMeansNoSaveRatherThanAPasswordInTheClear) {
  OwnHome home;
  // A file where the key's folder should be: the key cannot be created.
  std::ofstream(home.path() / ".config") << "x";
  XmlSection section{"Row1", {}};
  auto written = write_job(job_with_password("pw"), section);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is_io());
  EXPECT_TRUE(section.fields.empty());
  // A job without passwords needs no key.
  EXPECT_TRUE(write_job(job_with_password(""), section).has_value());
}

TEST(Secret, KeyFileOfTheWrongSizeIsRefusedNotReplaced) {
  OwnHome home;
  const auto key = home.path() / ".config" / "qmr-server" / "secret.key";
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key) << "short";
  auto stored = protect_password("pw");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(to_string(stored.error()), "the password key file does not hold a key of 32 bytes");
  EXPECT_EQ(read_file(key), "short");
}

}  // namespace
}  // namespace qmr::config
