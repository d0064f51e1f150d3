#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pc/dos/dos.h"

namespace pc::dos {
namespace {

namespace fs = std::filesystem;

// A directory tree with mixed-case names, mapped as drive D:.
class DosNames : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/dos-names-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root + "/Sub/Deeper");
        fs::create_directories(root + "/dup");
        Touch("/Sub/Data.Txt");
        Touch("/readme");
        Touch("/dup/Abc");
        Touch("/dup/abc");
        // A file and a directory differing only in case: a path through it needs the directory.
        Touch("/Mixed");
        fs::create_directories(root + "/mixed");
        Touch("/mixed/inner");
        MapDrive('D', root);
    }
    void TearDown() override {
        ClearDriveTable();
        fs::remove_all(root);
    }
    void Touch(const std::string& name) {
        int fd = ::open((root + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    std::string root;
};

TEST_F(DosNames, ResolvesDosNamesWithoutRegardToCase) {
    struct Case {
        std::string name;
        std::uint16_t error;
        std::string host;  // relative to root, when error is 0
    } cases[] = {
        {"D:\\SUB\\DATA.TXT", error::kNone, "/Sub/Data.Txt"},
        {"d:sub/data.txt", error::kNone, "/Sub/Data.Txt"},  // no current directory per drive
        {"D:\\Sub\\\\Data.Txt", error::kNone, "/Sub/Data.Txt"},
        {"D:", error::kNone, ""},
        {"D:\\", error::kNone, ""},
        {"D:\\sub\\deeper\\..\\.\\..\\README", error::kNone, "/readme"},
        {"D:\\..\\..\\readme", error::kNone, "/readme"},     // ".." stops at the drive's root
        {"D:\\SUB\\New.Dat", error::kNone, "/Sub/New.Dat"},  // a new name keeps its spelling
        {"D:\\SUB\\A Name Much Longer Than Eight.Extension", error::kNone,
         "/Sub/A Name Much Longer Than Eight.Extension"},
        {"D:\\dup\\abc", error::kNone, "/dup/abc"},          // the exact spelling wins
        {"D:\\dup\\ABC", error::kNone, "/dup/Abc"},          // else the first in byte order
        {"D:\\MIXED\\INNER", error::kNone, "/mixed/inner"},  // the directory, not the file
        {"D:\\MIXED", error::kNone, "/Mixed"},
        {"D:\\NOPE\\DATA.TXT", error::kPathNotFound, ""},
        {"D:\\SUB\\DATA.TXT\\X", error::kPathNotFound, ""},  // a file is no directory
        {"D:\\NOPE\\..\\readme", error::kPathNotFound, ""},
        {"E:\\DATA.TXT", error::kInvalidDrive, ""},
        {"", error::kPathNotFound, ""},
    };
    for (const Case& c : cases) {
        std::string host = "unchanged";
        EXPECT_EQ(HostPath(c.name, host), c.error) << c.name;
        if (c.error == error::kNone)
            EXPECT_EQ(host, root + c.host) << c.name;
        else
            EXPECT_EQ(host, "unchanged") << c.name;
    }
}

TEST_F(DosNames, HostPathsPassThroughAndBackslashesWork) {
    std::string host;
    ASSERT_EQ(HostPath(root + "/Sub/Data.Txt", host), error::kNone);
    EXPECT_EQ(host, root + "/Sub/Data.Txt");
    ASSERT_EQ(HostPath(root + "\\SUB\\data.txt", host), error::kNone);
    EXPECT_EQ(host, root + "/Sub/Data.Txt");
    EXPECT_EQ(HostPath(root + "/Missing/PCEDOOR.DA0", host), error::kPathNotFound);
}

TEST_F(DosNames, RelativeNamesStartAtTheCurrentDirectory) {
    fs::path saved = fs::current_path();
    fs::current_path(root + "/Sub");
    std::string host, parent;
    std::uint16_t result = HostPath("deeper\\..\\DATA.TXT", host);
    std::uint16_t parentResult = HostPath("..\\README", parent);
    fs::current_path(saved);
    ASSERT_EQ(result, error::kNone);
    EXPECT_EQ(host, root + "/Sub/Data.Txt");
    ASSERT_EQ(parentResult, error::kNone);
    EXPECT_EQ(parent, root + "/readme");
}

TEST_F(DosNames, DriveTableMapsAndClears) {
    MapDrive('x', root + "/Sub/");  // lower case letter, trailing separator
    std::string host;
    ASSERT_EQ(HostPath("X:\\data.txt", host), error::kNone);
    EXPECT_EQ(host, root + "/Sub/Data.Txt");
    ClearDriveTable();
    EXPECT_EQ(HostPath("X:\\data.txt", host), error::kInvalidDrive);
    EXPECT_EQ(HostPath("D:\\readme", host), error::kInvalidDrive);
    EXPECT_EQ(ExtendedError(), error::kInvalidDrive);
}

}  // namespace
}  // namespace pc::dos
