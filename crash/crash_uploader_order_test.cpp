// The uploader over a stand-in for HttpUploader: what is asked of it, and in which order a completion has its
// effects.

#include "crash/crash_uploader.h"

#include "common/descriptor_limit.h"
#include "common/time.h"
#include "tests/support/buffered_standard_error.h"
#include "tests/support/captured_standard_error.h"
#include "tests/support/descriptor.h"
#include "tests/support/fake_http_uploader.h"
#include "tests/support/temporary_directory.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::crash {
namespace {

using test::exists;
using test::readFile;
using test::writeFile;
using testing::AllOf;
using testing::Each;
using testing::ElementsAre;
using testing::Ge;
using testing::IsEmpty;
using testing::Key;
using testing::Le;
using testing::Pair;
using testing::SizeIs;

const std::string kStem = "0a1b2c3d-1111-2222-3333-444455556666";
const std::string kUploading = " to the server (probably via no proxy -- there are races)\n";

class CrashUploaderOrderTest : public testing::Test {
protected:
    CrashUploaderOrderTest() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }

    /// A dump as the dump server leaves it.
    void givenDump() { writeFile(m_dump, "MDMP"); }
    void givenPair(const std::string& params = "a\n1\n") {
        givenDump();
        writeFile(m_params, params);
    }

    std::function<void()> countDone() {
        return [this] { ++m_done; };
    }

    test::TemporaryDirectory m_directory;
    const std::string m_dump = m_directory / (kStem + ".dmp");
    const std::string m_params = m_directory / (kStem + ".params");
    test::FakeHttpUploader& m_http = test::FakeHttpUploader::instance() = test::FakeHttpUploader();
    int m_done = 0;
    test::CapturedStandardError m_standard_error;
};

TEST_F(CrashUploaderOrderTest, UploadsGoToTheCollectionServer) {
    CrashUploader uploader(m_directory.path());
    EXPECT_EQ(m_http.url, "https://localhost:8443/api/1/upload_crash/");
    EXPECT_EQ(static_cast<int>(m_http.method), 0);
    EXPECT_THAT(m_http.headers, IsEmpty());
    EXPECT_FALSE(m_http.keep_body);
    EXPECT_TRUE(uploader.isDone());
}

TEST_F(CrashUploaderOrderTest, ADirectoryThatCannotBeReadHoldsNoReports) {
    CrashUploader uploader(m_directory / "missing");
    EXPECT_TRUE(uploader.isDone());
    EXPECT_EQ(m_standard_error.text(), "");
}

TEST_F(CrashUploaderOrderTest, TheParametersFileIsWrittenInKeyOrderWithTheTime) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    const auto before = Time::wallNow().nanoseconds();
    uploader.addCrash(m_dump,
                      {{"b", "2"}, {"a", "1"}, {"time", "yesterday"}, {"", "x"}, {"y", ""}, {"z", "3"}}, {});
    const auto after = Time::wallNow().nanoseconds();

    const std::string time = m_http.uploads.at(0).params.at("time");
    EXPECT_THAT(std::stoull(time), AllOf(Ge(before), Le(after)));
    EXPECT_EQ(time.size(), 19U);
    EXPECT_EQ(readFile(m_params), "a\n1\nb\n2\ntime\n" + time + "\nz\n3\n");
}

TEST_F(CrashUploaderOrderTest, AnOlderParametersFileIsReplaced) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    writeFile(m_params, "old\n" + std::string(500, 'v') + "\n");
    uploader.addCrash(m_dump, {{"a", "1"}}, {});
    const std::string time = m_http.uploads.at(0).params.at("time");
    EXPECT_EQ(readFile(m_params), "a\n1\ntime\n" + time + "\n");
    EXPECT_THAT(m_http.uploads[0].params, ElementsAre(Pair("a", "1"), Pair("guid", kStem), Key("time")));
}

TEST_F(CrashUploaderOrderTest, TheDumpIsTheFileAndTheParametersAreTheFields) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    uploader.addCrash(m_dump, {{"a", "1"}}, {});
    ASSERT_THAT(m_http.uploads, SizeIs(1));
    EXPECT_THAT(m_http.uploads[0].files, ElementsAre(Key("crash")));
    EXPECT_EQ(m_http.uploads[0].files.at("crash")->path(), m_dump);
    EXPECT_THAT(m_http.uploads[0].params, ElementsAre(Pair("a", "1"), Pair("guid", kStem), Key("time")));
    EXPECT_EQ(m_standard_error.text(), "Uploading " + m_dump + kUploading);
    EXPECT_FALSE(uploader.isDone());
}

TEST_F(CrashUploaderOrderTest, TheLineNamesTheProxyOfThisMoment) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    setenv("https_proxy", "http://ada:secret@proxy.example:3128", 1);
    uploader.addCrash(m_dump, {}, {});
    EXPECT_EQ(m_standard_error.text(),
              "Uploading " + m_dump +
                  " to the server (probably via proxy proxy.example:3128 -- there are races)\n");
}

TEST_F(CrashUploaderOrderTest, DoneComesBeforeAllElse) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    bool was_done = true;
    std::string text;
    uploader.addCrash(m_dump, {}, [&] {
        was_done = uploader.isDone(); // would wait for ever under the uploader's mutex
        text = m_standard_error.text();
        ++m_done;
    });
    m_http.complete(0, 0);
    EXPECT_EQ(m_done, 1);
    EXPECT_FALSE(was_done);
    EXPECT_EQ(text, "Uploading " + m_dump + kUploading);
    EXPECT_TRUE(uploader.isDone());
}

TEST_F(CrashUploaderOrderTest, AReportThatArrivedIsDeletedAndItsLinkPrinted) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    uploader.addCrash(m_dump, {}, countDone());
    m_http.complete(0, 0);
    EXPECT_EQ(m_standard_error.text(), "Uploading " + m_dump + kUploading + "Successfully uploaded " +
                                           m_dump +
                                           " to the server\n"
                                           "Stack trace: https://localhost:8443/diagnostics/crashes/0a/1b/"
                                           "0a1b2c3d-1111-2222-3333-444455556666.stack\n");
    EXPECT_THAT(m_directory.names(), IsEmpty());
    EXPECT_EQ(m_done, 1);
}

TEST_F(CrashUploaderOrderTest, TheLinkNamesTheDumpWhateverTheGuidParameter) {
    givenPair("guid\nmine\n");
    CrashUploader uploader(m_directory.path());
    EXPECT_EQ(m_http.uploads.at(0).params.at("guid"), "mine");
    m_http.complete(0, 0);
    EXPECT_THAT(m_standard_error.text(), testing::HasSubstr("/0a/1b/" + kStem + ".stack\n"));
}

TEST_F(CrashUploaderOrderTest, AReportThatFailedIsKept) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    uploader.addCrash(m_dump, {{"a", "1"}}, countDone());
    m_http.complete(0, 500);
    EXPECT_EQ(m_standard_error.text(),
              "Uploading " + m_dump + kUploading + "Failed to upload " + m_dump + " to the server\n");
    EXPECT_THAT(m_directory.names(), ElementsAre(kStem + ".dmp", kStem + ".params"));
    EXPECT_EQ(m_done, 1);
    EXPECT_TRUE(uploader.isDone());
}

TEST_F(CrashUploaderOrderTest, AResponseWithoutTheDumpKeepsThePair) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    uploader.addCrash(m_dump, {}, countDone());
    m_http.completeWith(0, HttpUploader::UploadResponse());
    EXPECT_EQ(m_standard_error.text(),
              "Uploading " + m_dump + kUploading + "Upload response missing file. This should not happen.");
    EXPECT_THAT(m_directory.names(), SizeIs(2));
    EXPECT_EQ(m_done, 1);
    EXPECT_TRUE(uploader.isDone());
}

TEST_F(CrashUploaderOrderTest, TwoUploadsArePendingUntilBothAreCompleted) {
    givenPair();
    CrashUploader uploader(m_directory.path());
    const std::string other = m_directory / ("1" + kStem.substr(1) + ".dmp");
    writeFile(other, "MDMP");
    uploader.addCrash(other, {}, countDone());
    m_http.complete(1, 0);
    EXPECT_FALSE(uploader.isDone());
    m_http.complete(0, 7);
    EXPECT_TRUE(uploader.isDone());
}

/// A file that tells which files the directory held when it was closed.
class WatchedFile final : public File {
public:
    WatchedFile(std::string path, const test::TemporaryDirectory& directory,
                std::vector<std::string>* at_close)
        : m_path(std::move(path)),
          m_directory(directory),
          m_at_close(at_close) {}

    const std::string& path() const override { return m_path; }
    bool write(const std::string&) override { return false; }
    int64_t read(std::string*, int64_t) override { return -1; }
    bool seek(int64_t) override { return false; }
    int64_t size() override { return -1; }
    bool close() override {
        *m_at_close = m_directory.names();
        return true;
    }

private:
    const std::string m_path;
    const test::TemporaryDirectory& m_directory;
    std::vector<std::string>* const m_at_close;
};

TEST_F(CrashUploaderOrderTest, FilesAreClosedAndThenRemovedTheParametersFirst) {
    CrashUploader uploader(m_directory.path());
    givenPair();
    std::vector<std::string> at_dump_close;
    std::vector<std::string> at_params_close;
    uploader.deleteFiles(std::make_shared<WatchedFile>(m_dump, m_directory, &at_dump_close),
                         std::make_shared<WatchedFile>(m_params, m_directory, &at_params_close));
    EXPECT_THAT(at_params_close, ElementsAre(kStem + ".dmp", kStem + ".params"));
    EXPECT_THAT(at_dump_close, ElementsAre(kStem + ".dmp"));
    EXPECT_THAT(m_directory.names(), IsEmpty());
}

TEST_F(CrashUploaderOrderTest, MissingFilesAreSkipped) {
    CrashUploader uploader(m_directory.path());
    givenPair();
    uploader.deleteFiles(nullptr, nullptr);
    EXPECT_THAT(m_directory.names(), SizeIs(2));
    uploader.deleteFiles(File::open(m_dump, "r", true), nullptr);
    EXPECT_THAT(m_directory.names(), ElementsAre(kStem + ".params"));
    uploader.deleteFiles(nullptr, File::open(m_params, "r", true));
    EXPECT_THAT(m_directory.names(), IsEmpty());
}

TEST_F(CrashUploaderOrderTest, WithoutItsParametersFileTheDumpIsThrownAway) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    ASSERT_EQ(mkdir(m_params.c_str(), 0700), 0); // no file can be created there
    uploader.addCrash(m_dump, {}, countDone());
    EXPECT_EQ(m_standard_error.text(), "Failed to open either dump or params file!");
    EXPECT_THAT(m_directory.names(), ElementsAre(kStem + ".params"));
    EXPECT_EQ(m_done, 0);
    EXPECT_THAT(m_http.uploads, IsEmpty());
    EXPECT_TRUE(uploader.isDone());
}

/// A stranger's file, in the place where the parameters go.
class PlantedFileTest : public CrashUploaderOrderTest {
protected:
    PlantedFileTest() { writeFile(m_other, "nobody's business"); }

    /// The report is lost, and the other file is as it was.
    void expectUntouched() {
        CrashUploader uploader(m_directory.path());
        givenDump();
        uploader.addCrash(m_dump, {{"token", "secret"}}, countDone());
        EXPECT_EQ(m_standard_error.text(), "Failed to open either dump or params file!");
        EXPECT_EQ(readFile(m_other), "nobody's business");
        EXPECT_THAT(m_http.uploads, IsEmpty());
        EXPECT_FALSE(exists(m_dump));
    }

    const std::string m_other = m_directory / "other";
};

TEST_F(PlantedFileTest, ASymbolicLinkIsNotFollowed) {
    ASSERT_EQ(symlink("other", m_params.c_str()), 0);
    expectUntouched();
}

TEST_F(PlantedFileTest, ASecondNameOfAnotherFileIsNotWrittenTo) {
    ASSERT_EQ(link(m_other.c_str(), m_params.c_str()), 0);
    expectUntouched();
}

/// Its owner could read the parameters. Only root can give a file away: with anybody else it stays our own,
/// and gets them.
TEST_F(PlantedFileTest, AFileOfAnotherUserAndNoOtherIsNotWrittenTo) {
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(rename(m_other.c_str(), m_params.c_str()), 0);
    const bool is_anothers = chown(m_params.c_str(), kNobody, kNobody) == 0;
    ASSERT_EQ(is_anothers, geteuid() == 0);
    CrashUploader uploader(m_directory.path());
    givenDump();
    uploader.addCrash(m_dump, {{"token", "secret"}}, countDone());
    EXPECT_EQ(m_standard_error.text() == "Failed to open either dump or params file!", is_anothers);
    EXPECT_EQ(readFile(m_params) == "nobody's business", is_anothers);
    EXPECT_THAT(m_http.uploads, SizeIs(is_anothers ? 0 : 1));
}

/// A report that is deleted after a link has taken its file's place costs the link alone.
TEST_F(PlantedFileTest, DeletingDoesNotFollowALink) {
    CrashUploader uploader(m_directory.path());
    givenPair();
    const auto dump = File::open(m_dump, "r", true);
    const auto params = File::open(m_params, "r", true);
    for (const std::string& path : {m_dump, m_params}) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(symlink("other", path.c_str()), 0);
    }
    uploader.deleteFiles(dump, params);
    EXPECT_THAT(m_directory.names(), ElementsAre("other"));
    EXPECT_EQ(readFile(m_other), "nobody's business");
}

/// What was opened is what is sent, wherever the path leads meanwhile.
TEST_F(PlantedFileTest, ADirectoryThatIsSwappedForALinkChangesNothingThatIsSent) {
    const std::string inner = m_directory / "crash";
    const std::string elsewhere = m_directory / "elsewhere";
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    writeFile(inner + "/" + kStem + ".dmp", "MDMP");
    writeFile(inner + "/" + kStem + ".params", "a\n1\n");
    CrashUploader uploader(inner);
    ASSERT_THAT(m_http.uploads, SizeIs(1));

    writeFile(elsewhere + "/" + kStem + ".dmp", "secret");
    ASSERT_EQ(rename(inner.c_str(), (m_directory / "moved").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", inner.c_str()), 0);
    std::string sent;
    (void)m_http.uploads[0].files.at("crash")->read(&sent, 100);
    EXPECT_EQ(sent, "MDMP");
}

TEST_F(CrashUploaderOrderTest, WithoutTheDumpTheParametersFileIsThrownAway) {
    CrashUploader uploader(m_directory.path());
    uploader.addCrash(m_dump, {{"a", "1"}}, countDone());
    EXPECT_EQ(m_standard_error.text(), "Failed to open either dump or params file!");
    EXPECT_THAT(m_directory.names(), IsEmpty());
    EXPECT_EQ(m_done, 0);
}

TEST_F(CrashUploaderOrderTest, ARejectedReportIsDeletedAndNeverPending) {
    CrashUploader uploader(m_directory.path());
    const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
        {{{"a", "two\nlines"}}, "Params file does not have an even number of lines!\n"},
        {{{std::string(129, 'n'), "1"}}, "Name/value too long!\n"},
        {{{"a", std::string(513, 'v')}}, "Name/value too long!\n"},
        {{{"a", std::string(102'400, 'v')}}, "Params file is enormous!\n"},
    };
    for (const auto& [params, complaint] : cases) {
        givenDump();
        const size_t told = m_standard_error.text().size();
        uploader.addCrash(m_dump, params, countDone());
        EXPECT_EQ(m_standard_error.text().substr(told), complaint);
        EXPECT_THAT(m_directory.names(), IsEmpty()) << complaint;
    }
    EXPECT_EQ(m_done, 0);
    EXPECT_THAT(m_http.uploads, IsEmpty());
    EXPECT_TRUE(uploader.isDone());
}

TEST_F(CrashUploaderOrderTest, LeftOversAreJudgedLikeFreshReports) {
    const std::string record = "a\n1\n";
    const std::string rest(102'400 - record.size() - 2, '\n'); // empty lines vanish
    givenPair(record + rest + "b\n");
    { CrashUploader uploader(m_directory.path()); }
    EXPECT_EQ(m_standard_error.text(), "Params file does not have an even number of lines!\n");
    EXPECT_THAT(m_directory.names(), IsEmpty());

    givenPair(record + rest + "\n\n"); // exactly 102,400 bytes
    {
        CrashUploader uploader(m_directory.path());
        EXPECT_THAT(m_http.uploads, SizeIs(1));
    }
    givenPair(record + rest + "\n\n\n");
    CrashUploader uploader(m_directory.path());
    EXPECT_THAT(m_standard_error.text(),
                testing::EndsWith(" -- there are races)\nParams file is enormous!\n"));
    EXPECT_THAT(m_directory.names(), IsEmpty());
}

TEST_F(CrashUploaderOrderTest, TheScanActsOnCompletePairsOnly) {
    const std::string other = "1" + kStem.substr(1);
    writeFile(m_dump, "MDMP");
    writeFile(m_directory / (other + ".params"), "a\n1\n");
    writeFile(m_directory / (other + ".params.bak"), "a\n1\n");
    writeFile(m_directory / "params", "");
    writeFile(m_directory / ".params", "");
    ASSERT_EQ(mkdir((m_directory / "directory.params").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((m_directory / "pipe.params").c_str(), 0600), 0);
    const auto names = m_directory.names();
    CrashUploader uploader(m_directory.path());
    EXPECT_THAT(m_http.uploads, IsEmpty());
    EXPECT_EQ(m_standard_error.text(), "");
    EXPECT_EQ(m_directory.names(), names);
}

/// How many descriptors from `first` up can still be had.
size_t freeDescriptorsFrom(int first) {
    std::vector<test::Descriptor> descriptors;
    for (int number = fcntl(0, F_DUPFD, first); number != -1; number = fcntl(0, F_DUPFD, first))
        descriptors.emplace_back(number);
    return descriptors.size();
}

TEST_F(CrashUploaderOrderTest, TheScanLeavesDescriptorsToOthers) {
    constexpr int kLimit = 256;
    const rlimit limit = {kLimit, kLimit};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0); // for the rest of this process, which is this test's own
    const size_t reserve = freeDescriptorsFrom(kLimit - kDescriptorReserve);
    ASSERT_GT(reserve, 50U);
    for (int i = 100; i < 300; ++i) {
        const std::string stem = std::to_string(i) + kStem.substr(3);
        writeFile(m_directory / (stem + ".dmp"), "MDMP");
        writeFile(m_directory / (stem + ".params"), "a\n1\n");
    }
    CrashUploader uploader(m_directory.path());
    const size_t left_over = m_http.uploads.size();
    EXPECT_GT(left_over, 50U);
    EXPECT_EQ(freeDescriptorsFrom(kLimit - kDescriptorReserve), reserve);

    givenDump();
    uploader.addCrash(m_dump, {}, {}); // may take from it
    EXPECT_THAT(m_http.uploads, SizeIs(left_over + 1));
}

TEST_F(CrashUploaderOrderTest, NoLeftOverIsBegunBeforeAllAreQueued) {
    givenPair();
    writeFile(m_directory / ("1" + kStem.substr(1) + ".dmp"), "MDMP");
    writeFile(m_directory / ("1" + kStem.substr(1) + ".params"), "a\n1\n");
    CrashUploader uploader(m_directory.path());
    EXPECT_EQ(m_http.held_uploads, 2U);
    EXPECT_EQ(m_http.holds, 0);
    uploader.addCrash(m_dump, {}, {});
    EXPECT_THAT(m_http.uploads, SizeIs(3));
    EXPECT_EQ(m_http.held_uploads, 2U);
}

TEST_F(CrashUploaderOrderTest, BothFilesStayOpenUntilTheCompletion) {
    givenPair();
    std::weak_ptr<File> dump;
    CrashUploader uploader(m_directory.path());
    dump = m_http.uploads.at(0).files.at("crash");
    ASSERT_EQ(std::remove(m_dump.c_str()), 0);
    EXPECT_EQ(dump.lock()->size(), 4);
    m_http.complete(0, 7);
    m_http.uploads.clear();
    EXPECT_TRUE(dump.expired());
}

/// Of the descriptors by which this process holds files in a directory.
std::vector<int> flagsOfFilesIn(const std::string& directory) {
    std::vector<int> flags;
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code is_gone; // it was the iterator's own
        if (std::filesystem::read_symlink(descriptor, is_gone).parent_path() == directory)
            flags.push_back(fcntl(std::stoi(descriptor.path().filename()), F_GETFD));
    }
    return flags;
}

TEST_F(CrashUploaderOrderTest, NoOtherProgramInheritsTheFilesOfAReport) {
    givenPair();
    CrashUploader uploader(m_directory.path());
    const std::string fresh = m_directory / ("1" + kStem.substr(1) + ".dmp");
    writeFile(fresh, "MDMP");
    uploader.addCrash(fresh, {}, {});
    EXPECT_THAT(flagsOfFilesIn(m_directory.path()), AllOf(SizeIs(4), Each(FD_CLOEXEC)));
}

// Its destructor waits for completions, which take the uploader's mutex.
TEST_F(CrashUploaderOrderTest, TheMutexIsFreeWhileTheHttpUploaderGoes) {
    givenPair();
    auto uploader = std::make_unique<CrashUploader>(m_directory.path());
    m_http.on_destroy = [this] { m_http.complete(0, 42); };
    uploader.reset();
    EXPECT_THAT(m_standard_error.text(),
                testing::EndsWith("Failed to upload " + m_dump + " to the server\n"));
    EXPECT_THAT(m_directory.names(), SizeIs(2));
}

TEST_F(CrashUploaderOrderTest, WaitDoneWaitsForTheHttpUploader) {
    CrashUploader uploader(m_directory.path());
    EXPECT_FALSE(m_http.was_waited_for);
    uploader.waitDone();
    EXPECT_TRUE(m_http.was_waited_for);
}

TEST_F(CrashUploaderOrderTest, EveryCompletionEndsWithAFlush) {
    givenPair();
    CrashUploader uploader(m_directory.path());
    const test::BufferedStandardError buffered;
    m_http.complete(0, 7);
    EXPECT_THAT(m_standard_error.text(),
                testing::EndsWith("Failed to upload " + m_dump + " to the server\n"));
}

TEST_F(CrashUploaderOrderTest, ARejectionIsNotFlushed) {
    CrashUploader uploader(m_directory.path());
    givenDump();
    const test::BufferedStandardError buffered;
    uploader.addCrash(m_dump, {{"a", "two\nlines"}}, {});
    EXPECT_EQ(m_standard_error.text(), "");
}

TEST_F(CrashUploaderOrderTest, AFileThatCannotBeOpenedIsToldWithoutAFlush) {
    CrashUploader uploader(m_directory.path());
    const test::BufferedStandardError buffered;
    uploader.addCrash(m_dump, {}, {});
    EXPECT_EQ(m_standard_error.text(), "");
    (void)fflush(stderr);
    EXPECT_EQ(m_standard_error.text(), "Failed to open either dump or params file!");
}

} // namespace
} // namespace vantor::crash
