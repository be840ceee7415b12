#include "qmr-config/secret.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-config/config.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/temp_dir.hpp"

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
  job.transfers.push_back(
      domain::Transfer{true, "ftp://host/x", "operator", std::move(password), "/d", "", false, true, "", false});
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
  EXPECT_EQ(open_password(*a), "s3cret pw");
  EXPECT_EQ(open_password(*b), "s3cret pw");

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

TEST(Secret, PlainValuesPassAndUnopenableOnesOpenToNothing) {
  OwnHome home;
  auto good = protect_password("pw");
  ASSERT_TRUE(good.has_value());
  std::string tampered = *good;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"hand-written", "hand-written"},
      {"", ""},
      {"QMR1:abc", "QMR1:abc"},  // the prefix is exact
      {tampered, std::nullopt},
      {"qmr1:", std::nullopt},
      {"qmr1:not base64!", std::nullopt},
      {"qmr1:AAAA", std::nullopt},  // too short for nonce and tag
      {good->substr(0, good->size() - 4), std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(open_password(stored), expected);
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

// A value that this key cannot open is kept as its text and written back unchanged, with
// no key at all and without a new one being made; the right key opens it again.
TEST(Secret, UnopenablePasswordIsKeptAndWrittenBackUnchanged) {
  std::string bytes;
  std::string protected_text;
  std::string key_bytes;
  {
    OwnHome first;
    XmlDocument doc;
    ASSERT_TRUE(write_job(job_with_password("elsewhere"), doc.section_or_append("Row1")).has_value());
    protected_text = *doc.sections.at(0).get("FileSource_Password1");
    bytes = write_document(doc);
    key_bytes = read_file(secret_key_path());
  }
  OwnHome second;
  const auto key = secret_key_path();
  auto doc = parse_document(bytes);
  ASSERT_TRUE(doc.has_value());
  const domain::Job job = read_job(doc->sections.at(0));
  const domain::Transfer& t = job.transfers.at(0);
  EXPECT_EQ(t.password, "");
  EXPECT_TRUE(t.password_sealed);
  EXPECT_TRUE(t.has_password());
  EXPECT_EQ(t.stored_password, protected_text);

  std::vector<JobEntry> jobs{JobEntry{job, std::nullopt, false}};
  EXPECT_EQ(count_sealed_passwords(jobs), 1u);
  auto again = config_document(WatchdogSettings{}, jobs);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->sections.at(1).get("FileSource_Password1"), protected_text);
  EXPECT_FALSE(std::filesystem::exists(key)) << "no key is needed to write it back";

  // A new password beside it cannot be protected: a new key would never open the old one.
  jobs.push_back(JobEntry{job_with_password("typed now"), std::nullopt, false});
  auto refused = config_document(WatchdogSettings{}, jobs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "the password cannot be protected: the key file " + key.string() +
                " does not exist, and no new key is made while stored passwords cannot be opened with it");
  EXPECT_FALSE(std::filesystem::exists(key));

  // The right key back: the same text opens.
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key, std::ios::binary) << key_bytes;
  ::chmod(key.c_str(), 0600);
  EXPECT_EQ(open_password(protected_text), "elsewhere");
}

// A key file that is a link, a FIFO, a folder or of the wrong size is no key: it is never followed,
// never waited on and never replaced; the refusal names the file.
TEST(Secret, KeyFilesThatAreNotAKey) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"link to a good key",
       [](const auto& key, const auto& home) {
         std::ofstream(home / "real.key", std::ios::binary) << std::string(32, 'k');
         std::filesystem::create_symlink(home / "real.key", key);
       },
       "Too many levels of symbolic links"},
      {"fifo", [](const auto& key, const auto&) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const auto& key, const auto&) { std::filesystem::create_directory(key); }, "not a regular file"},
      {"truncated", [](const auto& key, const auto&) { std::ofstream(key) << "short"; },
       "the file does not hold a key of 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnHome home;
    const auto key = secret_key_path();
    std::filesystem::create_directories(key.parent_path());
    c.make(key, home.path());
    const auto before = std::filesystem::symlink_status(key).type();
    auto stored = protect_password("pw");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(to_string(stored.error()),
              "the password cannot be protected: the key file " + key.string() + " cannot be used (" + c.reason + ")");
    EXPECT_EQ(std::filesystem::symlink_status(key).type(), before);
  }
}

TEST(Secret, KeyReadableByOthersIsUsedAndToldOnce) {
  OwnHome home;
  ASSERT_TRUE(protect_password("pw").has_value());  // creates a private key
  EXPECT_EQ(take_key_warning(), std::nullopt);
  OwnHome other;  // another HOME: the key is read anew
  const auto key = secret_key_path();
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key, std::ios::binary) << std::string(32, 'k');
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto stored = protect_password("pw");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(open_password(*stored), "pw");
  EXPECT_EQ(take_key_warning(), key);
  EXPECT_EQ(take_key_warning(), std::nullopt);
}

TEST(Secret, NoKeyMeansNoSaveRatherThanAPasswordInTheClear) {
  OwnHome home;
  // A file where the key's folder should be: the key cannot be created.
  std::ofstream(home.path() / ".config") << "x";
  XmlSection section{"Row1", {}};
  auto written = write_job(job_with_password("pw"), section);
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(to_string(written.error()), ::testing::HasSubstr(secret_key_path().string()));
  EXPECT_TRUE(section.fields.empty());
  // A job without passwords needs no key.
  EXPECT_TRUE(write_job(job_with_password(""), section).has_value());
}

}  // namespace
}  // namespace qmr::config
