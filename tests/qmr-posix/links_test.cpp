// The walks by descriptor and the rule for other users' links: which links are followed in
// folders of each owner and mode, at any position of a path, what a refusal names, folders
// made on the way, and a link put at a name after the walk looked. Leaving links and
// folders as another user needs root; without it those cases are skipped with the reason.
#include "qmr-posix/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qmr-posix/files.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/temp_dir.hpp"

namespace qmr::posix {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Uid given to links and folders of another user. chown only records the number, so no account
// with it is needed.
constexpr uid_t kOther = 4242;

// "ok" and the content read through the place, or the error: "refused <path>" or the text.
std::string read_through(const fs::path& path) {
  auto place = resolve(path, Folders::existing);
  // A refusal has an empty error code and the refused path set, while a real failure carries the
  // code. The empty code is therefore tested first.
  if (!place && !place.error().error) return "refused " + place.error().refused.string();
  if (!place) return place.error().error.message();
  // Opening is a second step, and a link found at the name is judged again here, so open_at can
  // refuse too.
  auto fd = open_at(*place, O_RDONLY, 0);
  if (!fd && !fd.error().error) return "refused " + fd.error().refused.string();
  if (!fd) return fd.error().error.message();
  auto bytes = read_all(fd->get());
  return bytes ? "ok " + *bytes : bytes.error().message();
}

// Each row sets the owner and mode of folder f and the owner of two links in it. Then either every
// read through those links succeeds, or each is refused at the link's own name.
TEST(Links, TheRuleByTheFolderAndTheLinksOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave links and folders as another user";
  struct Case {
    const char* what;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t link_owner;
    // From the rows: our own links are followed anywhere. Another user's link is followed only in
    // a folder we own that neither group nor others may write.
    bool followed;
  };
  const Case cases[] = {
      {"our own link in a shared sticky folder", 0, 01777, 0, true},
      {"another user's link in a sticky folder", 0, 01777, kOther, false},
      {"the sticky folder owner's link", kOther, 01777, kOther, false},
      {"another user's link in a folder every user may write", 0, 0777, kOther, false},
      {"another user's link in a folder their group may write", 0, 0775, kOther, false},
      {"another user's link in their own folder", kOther, 0755, kOther, false},
      {"our link in another user's folder", kOther, 0755, 0, true},
      {"another user's link in a folder only we may write", 0, 0755, kOther, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    write_file(dir / "victim", "secret");
    fs::create_directory(dir / "f");
    // The folder's group is set to the same number, so in the 0775 row the group that may write is
    // the other user's.
    ASSERT_EQ(::chown((dir / "f").c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod((dir / "f").c_str(), c.folder_mode), 0);
    fs::create_symlink(dir / "victim", dir / "f" / "leaf");
    ASSERT_EQ(::lchown((dir / "f" / "leaf").c_str(), c.link_owner, c.link_owner), 0);
    // The same link as a folder on the way, and behind a link of ours.
    fs::create_directory(dir / "inner");
    write_file(dir / "inner" / "x", "inner");
    fs::create_symlink(dir / "inner", dir / "f" / "folder");
    ASSERT_EQ(::lchown((dir / "f" / "folder").c_str(), c.link_owner, c.link_owner), 0);
    // A link of ours to f/leaf may be followed. The walk then meets f/leaf and applies the rule
    // there, hence the refusal naming f/leaf.
    fs::create_symlink(dir / "f" / "leaf", dir / "ours");

    // Refusals name the link itself, f/leaf or f/folder, never its target or the path asked for.
    const std::string refused = "refused " + (dir / "f").string();
    EXPECT_EQ(read_through(dir / "f" / "leaf"), c.followed ? "ok secret" : refused + "/leaf");
    EXPECT_EQ(read_through(dir / "f" / "folder" / "x"), c.followed ? "ok inner" : refused + "/folder");
    EXPECT_EQ(read_through(dir / "ours"), c.followed ? "ok secret" : refused + "/leaf");
    // open_folder applies the same rule to a link used as the folder itself.
    auto folder = open_folder(dir / "f" / "folder", Folders::existing);
    EXPECT_EQ(folder.has_value(), c.followed);
  }
}

// With Folders::create, the missing folders a and b are made, and the place keeps the leaf name
// and the path as given. A path through a regular file fails with not_a_directory.
TEST(Links, FoldersAreMadeOnTheWayButNotBeyondARefusedLink) {
  test::TempDir dir;
  auto place = resolve(dir / "a" / "b" / "c.txt", Folders::create);
  ASSERT_TRUE(place.has_value()) << place.error().error.message();
  EXPECT_EQ(place->name, "c.txt");
  EXPECT_EQ(place->shown, dir / "a" / "b" / "c.txt");
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_FALSE(resolve(dir / "a" / "b" / "c.txt" / "d", Folders::existing).has_value());
  write_file(dir / "file", "x");
  const auto through_file = resolve(dir / "file" / "sub" / "f", Folders::create);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().error, std::errc::not_a_directory);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a link as another user";
  fs::create_directory(dir / "theirs");
  ::chown((dir / "theirs").c_str(), kOther, kOther);
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "theirs" / "out");
  ASSERT_EQ(::lchown((dir / "theirs" / "out").c_str(), kOther, kOther), 0);
  // The link out in dir/theirs belongs to kOther. The walk must stop at it and make no folder new
  // inside elsewhere.
  const auto refused = resolve(dir / "theirs" / "out" / "new" / "f.txt", Folders::create);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().refused, dir / "theirs" / "out");
  // An empty dir/elsewhere shows the refusal came before any folder was made through the link.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A link put at the name after the walk looked is walked by the rule when the place is
// opened, or refused outright where the caller takes no link there.
TEST(Links, ALinkPutAtTheNameAfterTheWalkIsNotFollowedBlindly) {
  test::TempDir dir;
  write_file(dir / "target", "target");
  // The walk finds nothing at dir/name and still succeeds with a place for it. The link is put
  // there only afterwards.
  auto place = resolve(dir / "name", Folders::existing);
  ASSERT_TRUE(place.has_value());
  fs::create_symlink(dir / "target", dir / "name");
  auto never = resolve(dir / "missing", Folders::existing);
  ASSERT_TRUE(never.has_value());
  fs::create_symlink(dir / "target", dir / "missing");
  // LeafLinks::never refuses any link at the leaf, reported as ELOOP in error rather than as a
  // refusal by the rule.
  const auto refused = open_at(*never, O_RDONLY, 0, LeafLinks::never);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, std::errc::too_many_symbolic_link_levels);

  // Here the link is ours, in our own folder, so it is followed. The place is updated to the name
  // it led to and marked through_link.
  auto opened = open_at(*place, O_RDONLY, 0);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(read_all(opened->get()).value_or(""), "target");
  EXPECT_EQ(place->name, "target");
  EXPECT_TRUE(place->through_link);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a link as another user";
  fs::create_directory(dir / "theirs");
  ::chown((dir / "theirs").c_str(), kOther, kOther);
  auto later = resolve(dir / "theirs" / "out.txt", Folders::existing);
  ASSERT_TRUE(later.has_value());
  fs::create_symlink(dir / "target", dir / "theirs" / "out.txt");
  ::lchown((dir / "theirs" / "out.txt").c_str(), kOther, kOther);
  // Opening with O_WRONLY | O_CREAT through another user's link is refused with the link's name,
  // and target keeps its old content.
  const auto written = open_at(*later, O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().refused, dir / "theirs" / "out.txt");
  EXPECT_EQ(read_file(dir / "target"), "target");
}

// Only built stat records are used, so no root is needed. A file of one name is never suspect. A
// file of two names is suspect unless both it and its folder are ours and only we may write the
// folder.
TEST(Links, HardLinksThatOthersMayHaveMade) {
  struct Case {
    const char* what;
    uid_t file_owner;
    nlink_t links;
    uid_t folder_owner;
    mode_t folder_mode;
    bool others;
  };
  // self is whoever runs the test, so the rows hold for root and non-root alike.
  const uid_t self = ::geteuid();
  const Case cases[] = {
      {"a file of one name", kOther, 1, kOther, 0777, false},
      {"our file of two names in our own folder", self, 2, self, 0755, false},
      {"our file of two names in a folder others may write", self, 2, self, 0777, true},
      {"our file of two names in another user's folder", self, 2, kOther, 0755, true},
      {"another user's file of two names", kOther, 2, self, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat file {};
    file.st_mode = S_IFREG | 0600;
    file.st_uid = c.file_owner;
    file.st_nlink = c.links;
    struct stat folder {};
    folder.st_mode = S_IFDIR | c.folder_mode;
    folder.st_uid = c.folder_owner;
    EXPECT_EQ(may_be_linked_by_others(file, folder), c.others);
  }
}

}  // namespace
}  // namespace qmr::posix
