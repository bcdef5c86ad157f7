// crash_doctor, in surroundings that are healthy, and in others.

#include "tests/support/crash_doctor_test.h"
#include "tests/support/brake.h"
#include "tests/support/covered_file.h"
#include "tests/support/library_path.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/messages.h"
#include "tests/support/namespaces.h"
#include "tests/support/programs.h"
#include "tests/support/small_disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vantor::test {

namespace {

using testing::AllOf;
using testing::Contains;
using testing::Each;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::SizeIs;
using testing::StartsWith;

constexpr uid_t kNobody = 65534;

TEST_F(CrashDoctorTest, SeesThatAllIsWell) {
    const Diagnosis diagnosis = diagnoseInTime();
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Each(StartsWith("ok    ")));
    EXPECT_THAT(diagnosis.lines, Contains("ok    crash server: " + std::string(kCrashServer) + " serves"));
    EXPECT_THAT(diagnosis.lines,
                Contains(MatchesRegex("ok    crash: the crashed process was held for [0-9]+ ms")));
    EXPECT_THAT(diagnosis.lines, Contains("ok    report: written by the crash server"));

    ASSERT_FALSE(collector().requests().empty());
    const ReceivedRequest report = collector().requests().back();
    EXPECT_THAT(diagnosis.lines,
                Contains(AllOf(StartsWith("ok    upload: arrived after "),
                               HasSubstr(" ms: " + stackTrace(stemOf(dumpNameOf(report))).substr(13)))));
    EXPECT_EQ("1", fieldsOf(report)["crash_doctor"]);
    EXPECT_EQ("MDMP", dumpOf(report).substr(0, 4));
    EXPECT_THAT(crashFiles(), IsEmpty());
}

TEST_F(CrashDoctorTest, FindsTheServerAsTheLibraryDoes) {
    const std::string doctor = directory() + "/crash_doctor";
    const std::string server = directory() + "/crash_server";
    std::filesystem::copy_file(kCrashDoctor, doctor);
    std::filesystem::copy_file(kCrashServer, server);
    const Diagnosis diagnosis = run(doctor, {});
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains("ok    crash server: " + server + " serves"));
    killAll(server);
}

TEST_F(CrashDoctorTest, TakesAnotherDataHome) {
    const Diagnosis diagnosis = diagnose({"--data-home", directory() + "/elsewhere"});
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains(StartsWith("ok    crash directory: " + directory() + "/elsewhere/vantor/crash, ")));
    EXPECT_FALSE(exists(crashDirectory()));
}

TEST_F(CrashDoctorTest, LeavesTheReportsOfApplicationsToTheServer) {
    leavePair(kStem, "product\nsample\n");
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 0", diagnosis.end);
    std::vector<std::string> sent;
    for (const ReceivedRequest& report : reports(2))
        sent.push_back(fieldsOf(report)["product"]);
    EXPECT_THAT(sent, testing::UnorderedElementsAre("sample", ""));
}

TEST_F(CrashDoctorTest, TakesNoReportOfAnApplicationForItsOwn) {
    const SmallDisk disk(crashDirectory(), "nr_inodes=3"); // for the directory and the pair
    leavePair(kStem, "product\nsample\n");
    const Diagnosis diagnosis = diagnose({"--server", "/nowhere/crash_server"});
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains("FAIL  report: there is none. See the lines above."));
    EXPECT_THAT(crashFiles(), testing::ElementsAre(kStem + ".dmp", kStem + ".params"));
    EXPECT_EQ(0, collector().connectionsAccepted());
}

// What takes its time.

TEST_F(CrashDoctorTest, SeesASlowDump) {
    brake([](int growth) {
        if (growth == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1'100)); // what a busy disk takes
    });
    const Diagnosis diagnosis = diagnose({"--server", Brake::server()});
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains(MatchesRegex("slow  crash: the crashed process was held for [0-9]+ ms, and a small "
                                      "one should not be for more than 1000 ms\\. Look at the machine's load "
                                      "and at the disk of the crash directory\\.")));
    EXPECT_THAT(diagnosis.lines, Contains("ok    report: written by the crash server"));
}

TEST_F(CrashDoctorTest, SeesASlowUpload) {
    collector().setAnswer([this](const ReceivedRequest&) {
        awaitLine("ok    report: "); // from here on the diagnosis takes the time
        std::this_thread::sleep_for(std::chrono::milliseconds(10'500)); // what a busy collector takes
        return Answer::status_code(200);
    });
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains(MatchesRegex("slow  upload: arrived after 1[0-9]{4} ms; a container or service that "
                                      "stops would have ended the server before\\. https://localhost:8443/.*"
                                      "\\.stack")));
    EXPECT_THAT(crashFiles(), IsEmpty());
}

// The server.

TEST_F(CrashDoctorTest, MissesTheServer) {
    const Diagnosis diagnosis = diagnose({"--server", "/nowhere/crash_server"});
    EXPECT_EQ("exit 2", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains("FAIL  crash server: The crash server /nowhere/crash_server could "
                                          "not be run: No such file or directory. Install it there, or name "
                                          "the place where it is."));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("warn  report: written by the process itself")));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("warn  upload: the same report arrived when "
                                                     "crash_doctor sent it itself")));
    EXPECT_EQ("1", fieldsOf(onlyReport())["crash_doctor"]);
    EXPECT_THAT(crashFiles(), IsEmpty());
}

TEST_F(CrashDoctorTest, MayNotRunTheServer) {
    const std::string server = directory() + "/crash_server";
    std::filesystem::copy_file(kCrashServer, server);
    std::filesystem::permissions(server, std::filesystem::perms::owner_read);
    const Diagnosis diagnosis = diagnose({"--server", server});
    EXPECT_EQ("exit 2", diagnosis.end);
    EXPECT_THAT(
        diagnosis.lines,
        Contains("FAIL  crash server: The crash server " + server +
                 " could not be run: Permission denied. Make it an executable file that this user may "
                 "run."));
}

TEST_F(CrashDoctorTest, SeesAServerThatIsNone) {
    const Diagnosis diagnosis = diagnose({"--server", "/bin/true"});
    EXPECT_EQ("exit 2", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains("FAIL  crash server: The crash server /bin/true ended before it served (exit status "
                         "0). Its messages on standard error say why."));
}

// The crash directory.

TEST_F(CrashDoctorTest, SeesAReadOnlyDirectory) {
    std::filesystem::create_directories(crashDirectory());
    ASSERT_EQ(0, mount("tmpfs", crashDirectory().c_str(), "tmpfs", MS_RDONLY, nullptr));
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ(0, umount2(crashDirectory().c_str(), MNT_DETACH));
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains("FAIL  crash directory: " + crashDirectory() +
                         " cannot take a file of 1 MB: Read-only file system. Name a directory that can be "
                         "written to (--data-home here, data_home in the application)."));
    EXPECT_THAT(diagnosis.lines, Contains("FAIL  report: there is none. See the lines above."));
}

TEST_F(CrashDoctorTest, SeesADirectoryThatCannotBeMade) {
    writeFile(directory() + "/file", "");
    const Diagnosis diagnosis = diagnose({"--data-home", directory() + "/file"});
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("FAIL  crash directory: " + directory() +
                                                     "/file/vantor/crash does not exist and cannot be made: "
                                                     "Not a directory. ")));
}

TEST_F(CrashDoctorTest, SeesAPathThatIsTooLong) {
    const Diagnosis diagnosis = diagnose({"--data-home", "/" + std::string(PATH_MAX, 'a')});
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains(HasSubstr(" cannot be made: File name too long. ")));
    EXPECT_THAT(diagnosis.lines,
                Contains("FAIL  crash server: The path of the crash directory is too long; set data_home."));
}

TEST_F(CrashDoctorTest, SeesAFullDisk) {
    const SmallDisk disk(crashDirectory(), "size=64k");
    disk.fillBut(8192);
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains("FAIL  crash directory: " + crashDirectory() +
                         " cannot take a file of 1 MB: No space left on device. Make room there, or name "
                         "another directory (--data-home here, data_home in the application)."));
    EXPECT_THAT(crashFiles(), testing::ElementsAre("filler"));
}

TEST_F(CrashDoctorTest, SeesADiskWithLittleRoom) {
    const SmallDisk disk(crashDirectory(), "size=20m");
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains("warn  crash directory: " + crashDirectory() +
                                          ", 20 MB free. One report of a large application may fill it: make "
                                          "room."));
}

TEST_F(CrashDoctorTest, SeesADiskForTheSmallestReportsAlone) {
    const SmallDisk disk(crashDirectory(), "size=128k");
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains(StartsWith("warn  crash directory: " + crashDirectory() +
                                    " cannot take a file of 1 MB: No space left on device. ")));
}

/// There is room for the names of the directory and of a dump.
TEST_F(CrashDoctorTest, LeavesNoDumpWithoutParameters) {
    const SmallDisk disk(crashDirectory(), "nr_inodes=2");
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains("FAIL  report: there is none. See the lines above."));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("      | Failed to open either dump or params file!")));
    EXPECT_THAT(crashFiles(), IsEmpty());
}

/// Something stands where the server's parameters were to be made, and came there by another name.
TEST_F(CrashDoctorTest, SendsWhatTheProcessWroteWhenTheServerDeletedItsDump) {
    brake([this](int growth) {
        if (growth != 1)
            return;
        const std::string obstacle = stemOf(crashFiles().front()) + ".params";
        std::filesystem::create_directory(directory() + "/obstacle");
        std::filesystem::rename(directory() + "/obstacle", pathOf(obstacle));
    });
    const Diagnosis diagnosis = diagnose({"--server", Brake::server()});
    EXPECT_EQ("exit 2", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("warn  report: written by the process itself")));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("warn  upload: the same report arrived when "
                                                     "crash_doctor sent it itself")));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("      | Failed to open either dump or params file!")));
    EXPECT_EQ("1", fieldsOf(onlyReport())["crash_doctor"]);
    EXPECT_THAT(crashFiles(), testing::ElementsAre(testing::EndsWith(".params"))); // the obstacle
}

TEST_F(CrashDoctorTest, SeesADirectoryOfAnotherUser) {
    std::filesystem::create_directories(crashDirectory());
    ASSERT_EQ(0, chown(crashDirectory().c_str(), kNobody, kNobody));
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains("warn  crash directory: it belongs to user 65534, not to this one "
                                          "(0). Run this as the user whom the application runs as."));
}

TEST_F(CrashDoctorTest, SeesADirectoryThatIsOpenToOthers) {
    std::filesystem::create_directories(crashDirectory());
    std::filesystem::permissions(crashDirectory(), std::filesystem::perms::all);
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(
        diagnosis.lines,
        Contains("warn  crash directory: others may write to it, and so have any file sent: chmod 700 " +
                 crashDirectory()));
}

// The process and its limits.

TEST_F(CrashDoctorTest, SeesFewDescriptors) {
    const Diagnosis diagnosis = diagnose({}, [] {
        const rlimit few = {.rlim_cur = 8, .rlim_max = 8};
        (void)setrlimit(RLIMIT_NOFILE, &few);
    });
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("warn  limits: descriptors 8. ")));
    EXPECT_THAT(diagnosis.lines,
                Contains(StartsWith("      | "))); // the server's words; a sanitizer has others
}

/// As in a container whose first process has ended.
TEST_F(CrashDoctorTest, SeesThatNoProcessCanBeMade) {
    const Diagnosis diagnosis = diagnose({}, [] {
        (void)unshare(CLONE_NEWPID); // for the children to come
        const pid_t first = fork();
        if (first == 0)
            _exit(0);
        (void)waitpid(first, nullptr, 0);
    });
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains("ok    system calls: no seccomp filter, allowed: none"));
    EXPECT_THAT(diagnosis.lines,
                Contains("FAIL  system calls: clone: Cannot allocate memory. So no process can look after a "
                         "crash server. Raise the limit (ulimit -u, or pids.max of the container), or close "
                         "other programs."));
    EXPECT_THAT(diagnosis.lines,
                Contains("FAIL  processes: 8 more cannot be made: Cannot allocate memory. Raise the limit "
                         "(ulimit -u, or pids.max of the container), or close other programs."));
    EXPECT_THAT(diagnosis.lines, Contains("FAIL  crash server: The test child could not be made: Cannot "
                                          "allocate memory. Allow this user more processes and memory "
                                          "(ulimit -u, -v)."));
    EXPECT_THAT(diagnosis.lines, Contains("FAIL  report: there is none. See the lines above."));
}

/// As the only program of a container.
TEST_F(CrashDoctorTest, SeesThatItIsProcessOne) {
    const Diagnosis diagnosis = diagnoseInTime([] {
        (void)unshare(CLONE_NEWPID | CLONE_NEWNS);
        const pid_t first = fork();
        int status = 0;
        if (first != 0)
            _exit(waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 127);
        (void)mount("proc", "/proc", "proc", 0, nullptr);
    });
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Each(StartsWith("ok    ")));
    EXPECT_THAT(diagnosis.lines, Contains("ok    process: user 0, process 1, no_new_privs 0"));
}

/// Like a set-user-id program. Its home is that of the user who started it.
TEST_F(CrashDoctorTest, SeesThatTheEnvironmentDoesNotCount) {
    const std::string users = directory() + "/users";
    writeFile(users, "nobody:x:65534:65534::" + directory() + "/home:/bin/false\n");
    const CoveredFile covered("/etc/passwd", users);
    const Diagnosis diagnosis = diagnose({}, [] {
        if (setreuid(kNobody, 0) != 0)
            _exit(125);
    });
    EXPECT_EQ("exit 2", diagnosis.end);
    EXPECT_THAT(diagnosis.lines,
                Contains("warn  process: it runs with more rights than its caller (set-user-id or file "
                         "capabilities): the environment, with data directory, proxy and authorities, counts "
                         "as not set. Start it without them."));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("ok    crash directory: " + directory() +
                                                     "/home/.local/share/vantor/crash, ")));
    EXPECT_THAT(diagnosis.lines, Contains("ok    authorities: the system's"));
    EXPECT_THAT(diagnosis.lines, Contains("ok    report: written by the crash server"));
    EXPECT_FALSE(exists(crashDirectory()));
}

TEST_F(CrashDoctorTest, SeesASmallFileSize) {
    const Diagnosis diagnosis = diagnose({}, [] {
        const rlimit small = {.rlim_cur = 4'096, .rlim_max = 4'096};
        (void)setrlimit(RLIMIT_FSIZE, &small);
        (void)signal(SIGXFSZ, SIG_IGN); // as many a service has it
    });
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("warn  limits: file size 0 MB. ")));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("FAIL  crash directory: " + crashDirectory() +
                                                     " cannot take a file of 1 MB: File too large. ")));
}

TEST_F(CrashDoctorTest, SeesADebugger) {
    const Diagnosis diagnosis = diagnose({}, [] { (void)ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); });
    EXPECT_EQ("exit 0", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains(AllOf(StartsWith("warn  debugger: process " +
                                                           std::to_string(getpid()) + " (crash_doctor_te"),
                                                HasSubstr(") traces this one."))));
}

struct Scope {
    const char* value;
    const char* line;
};

// This machine's kernel may be without Yama; its file is all that is looked at.
TEST_F(CrashDoctorTest, ReadsWhatYamaAllows) {
    const SmallDisk kernel_settings("/proc/sys/kernel", "size=64k");
    std::filesystem::create_directories("/proc/sys/kernel/yama");
    for (const Scope& scope :
         {Scope{"0\n", "ok    Yama: ptrace_scope is 0"}, Scope{"1\n", "ok    Yama: ptrace_scope is 1"},
          Scope{"2\n", "FAIL  Yama: ptrace_scope is 2: "}, Scope{"3\n", "FAIL  Yama: ptrace_scope is 3: "}}) {
        writeFile("/proc/sys/kernel/yama/ptrace_scope", scope.value);
        EXPECT_THAT(diagnose().lines, Contains(StartsWith(scope.line)));
    }
}

// Filters of system calls.

struct Refusal {
    const char* name;
    long call;
    unsigned int action;
    const char* line;
    const char* end;
};

std::ostream& operator<<(std::ostream& stream, const Refusal& refusal) {
    return stream << refusal.name;
}

constexpr unsigned int error(int number) {
    return SECCOMP_RET_ERRNO | static_cast<unsigned int>(number);
}

/// From now on, for this process and all that it starts.
void refuse(long call, unsigned int action) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    (void)prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
    (void)prctl(PR_SET_SECCOMP, static_cast<unsigned long>(SECCOMP_MODE_FILTER), &filter);
}

const Refusal kRefusals[] = {
    {"Ptrace", SYS_ptrace, error(EPERM),
     "FAIL  system calls: ptrace: Operation not permitted. So nobody can read a crashed process. Allow it in "
     "the sandbox (seccomp filter, security module).",
     "exit 3"},
    {"CloseRange", SYS_close_range, error(ENOSYS),
     "FAIL  system calls: close_range: Function not implemented. So the crash server cannot be started. "
     "Allow "
     "it in the sandbox; Linux has it since 5.9 at the latest.",
     "exit 2"},
    {"PtraceByDeath", SYS_ptrace, SECCOMP_RET_KILL_PROCESS,
     "FAIL  system calls: ptrace: ends the caller by a signal. So nobody can read a crashed process. Allow "
     "it "
     "in the sandbox (seccomp filter, security module).",
     "exit 3"},
    {"PidfdOpen", SYS_pidfd_open, error(EPERM),
     "warn  system calls: pidfd_open: Operation not permitted. So a crash server that hangs is not noticed. "
     "Allow it in the sandbox (seccomp filter, security module).",
     "exit 0"},
    {"Inotify", SYS_inotify_init1, error(EMFILE),
     "warn  system calls: inotify: Too many open files. So a crash server that makes progress is taken for "
     "one "
     "that hangs. Close what uses them, or raise fs.inotify.max_user_instances",
     "exit 0"},
    {"ProcessVmReadv", SYS_process_vm_readv, error(EPERM),
     "warn  system calls: process_vm_readv: Operation not permitted. So an application that executes another "
     "program keeps its crash server. Allow it in the sandbox (seccomp filter, security module).",
     "exit 0"},
    {"Ptracer", SYS_prctl, error(EPERM),
     "warn  system calls: prctl(PR_SET_PTRACER): Operation not permitted. So under Yama, the crash server "
     "may "
     "not read a crashed process. Allow it in the sandbox (seccomp filter, security module).",
     "exit 0"},
    {"WithAnUnknownError", SYS_pidfd_open, error(200), "warn  system calls: pidfd_open: error 200. So ",
     "exit 0"},
    {"InTheStartByDeath", SYS_uname, SECCOMP_RET_KILL_PROCESS,
     "FAIL  crash server: The test child ended before it could crash.", "exit 3"},
    {"InTheCrashByDeath", SYS_rt_tgsigqueueinfo, SECCOMP_RET_KILL_PROCESS,
     "FAIL  crash: the test child was to end by its segmentation fault, and: signal 31", "exit 0"},
};

class RefusalTest : public CrashDoctorTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, IsNamedWithItsConsequence) {
    const Diagnosis diagnosis = diagnose({}, [] { refuse(GetParam().call, GetParam().action); });
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith(GetParam().line)));
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("ok    system calls: a seccomp filter, allowed: ")));
    EXPECT_THAT(diagnosis.lines, Contains(HasSubstr(", no_new_privs 1")));
    EXPECT_EQ(GetParam().end, diagnosis.end) << testing::PrintToString(diagnosis.lines);
    EXPECT_THAT(crashFiles(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(OfASystemCall, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto& refusal) { return refusal.param.name; });

// The way to the collection server.

class NoArrivalTest : public CrashDoctorTest {
protected:
    /// Expects that the report was written, did not arrive for this reason, and was deleted.
    void expectReason(const std::string& line, const std::vector<std::string>& options = {}) {
        const Diagnosis diagnosis = diagnose(options);
        EXPECT_EQ("exit 2", diagnosis.end);
        EXPECT_THAT(diagnosis.lines, Contains("ok    report: written by the crash server"));
        EXPECT_THAT(diagnosis.lines, Contains(StartsWith("FAIL  upload: the report did not arrive.")));
        EXPECT_THAT(diagnosis.lines, Contains(StartsWith(line)));
        EXPECT_THAT(diagnosis.lines, Contains(StartsWith("      | Crash! Client with PID ")));
        EXPECT_THAT(diagnosis.lines, Not(Contains(HasSubstr("secret"))));
        EXPECT_THAT(crashFiles(), IsEmpty());
    }
};

const std::string kCollector = "https://localhost:8443";

TEST_F(NoArrivalTest, ForTheCollectionServerIsDown) {
    closeCollector();
    expectReason("FAIL  connection: " + kCollector + ": the connection was refused. ");
}

TEST_F(NoArrivalTest, ForTheCertificateIsAStrangers) {
    const CertificateFiles files = CertificateAuthority(directory(), "stranger").issue("untrusted");
    openCollector({.certificate_file = files.certificate, .key_file = files.key});
    expectReason("FAIL  certificate: " + kCollector + ": the server's certificate is not trusted");
}

TEST_F(NoArrivalTest, ForTheFileOfAuthoritiesIsMissing) {
    setenv("SSL_CERT_FILE", "/nowhere/authorities.crt", 1);
    expectReason("FAIL  certificate: " + kCollector + ": the file of authorities cannot be read. ");
    EXPECT_THAT(
        diagnose().lines,
        Contains("FAIL  authorities: SSL_CERT_FILE names /nowhere/authorities.crt, which cannot be read: "
                 "No such file or directory. Correct it, or unset it to use the system's."));
}

TEST_F(NoArrivalTest, ForTheCollectionServerWantsNone) {
    collector().setAnswer([](const ReceivedRequest&) { return Answer::status_code(503); });
    expectReason("FAIL  collection server: " + kCollector + " answered 503. ");
}

TEST_F(NoArrivalTest, ForTheAnswerIsNone) {
    collector().setAnswer([](const ReceivedRequest&) { return Answer::raw("HTTP/x.1 500 No\r\n\r\n"); });
    expectReason("FAIL  connection: " + kCollector +
                 ", no proxy: libcurl's error 23. Try the address with curl, as this user.");
}

TEST_F(NoArrivalTest, ForNobodySpeaks) {
    openCollector({.mute = true});
    expectReason("FAIL  connection: " + kCollector +
                     ": nothing was heard for as long as crash_doctor waits. ",
                 {"--wait", "1"});
}

TEST_F(NoArrivalTest, ForThereIsNoProxy) {
    setenv("https_proxy", "http://user:secret@localhost:9", 1);
    expectReason("FAIL  proxy: " + kCollector + " through proxy localhost:9: the connection was refused. ");
}

TEST_F(NoArrivalTest, ForNobodyKnowsTheProxy) {
    setenv("https_proxy", "http://user:secret@nowhere.invalid:9", 1);
    expectReason("FAIL  proxy: " + kCollector +
                 ": the proxy's name is not known. Correct the variable that names it (https_proxy).");
}

TEST_F(NoArrivalTest, ForTheProxyRefuses) {
    const LoopbackListener listener(0);
    std::atomic<bool> is_over = false;
    std::thread proxy([&] {
        while (!is_over) {
            pollfd entry = {listener.sockets().front().get(), POLLIN, 0};
            if (poll(&entry, 1, 10) != 1)
                continue;
            const Descriptor connection(accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC));
            std::array<char, 4096> request;
            const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            EXPECT_LT(0, read(connection.get(), request.data(), request.size()));
            EXPECT_LT(0, write(connection.get(), answer.data(), answer.size()));
        }
    });
    const std::string port = std::to_string(listener.port());
    setenv("https_proxy", ("http://user:secret@127.0.0.1:" + port).c_str(), 1);
    expectReason("FAIL  proxy: " + kCollector + " through proxy 127.0.0.1:" + port +
                 ": the connection broke off. ");
    is_over = true;
    proxy.join();
}

TEST_F(NoArrivalTest, ForLibcurlIsMissing) {
    const CoveredFile hidden(libraryPath("libcurl.so.4"), "/dev/null");
    expectReason("FAIL  libcurl: Cannot load libcurl.so.4, nothing will be uploaded: ");
}

/// As the server of an application does that starts meanwhile, and sends it.
TEST_F(NoArrivalTest, SeesThatTheReportHasGone) {
    collector().setAnswer([this](const ReceivedRequest&) {
        awaitLine("ok    report: ");
        for (const std::string& name : crashFiles())
            std::filesystem::remove(pathOf(name));
        return Answer::status_code(503);
    });
    const Diagnosis diagnosis = diagnose();
    EXPECT_EQ("exit 3", diagnosis.end);
    EXPECT_THAT(diagnosis.lines, Contains(StartsWith("FAIL  upload: the report did not arrive.")));
    EXPECT_THAT(diagnosis.lines, Contains("FAIL  report: it has gone: another crash server has sent it, or "
                                          "somebody has deleted it."));
}

TEST_F(NoArrivalTest, LeavesTheReportWhereItIsToBeKept) {
    closeCollector();
    EXPECT_EQ("exit 2", diagnose({"--keep"}).end);
    EXPECT_THAT(crashFiles(), SizeIs(2));

    openCollector({});
    const auto application = startGuarded();
    awaitUploads(1);
    EXPECT_EQ("1", fieldsOf(onlyReport())["crash_doctor"]);
    application->kill();
}

// The command line.

TEST_F(CrashDoctorTest, ExplainsItself) {
    const Diagnosis help = run(kCrashDoctor, {"--help"});
    EXPECT_EQ("exit 0", help.end);
    EXPECT_EQ("usage: crash_doctor [OPTION...]", help.lines.front());
    EXPECT_THAT(help.lines, Contains(HasSubstr("Exit status: 0 a report was written and arrived")));
    const Diagnosis version = run(kCrashDoctor, {"--version"});
    EXPECT_EQ("exit 0", version.end);
    EXPECT_THAT(version.lines, testing::ElementsAre(MatchesRegex("crash_doctor [0-9]+\\.[0-9]+\\.[0-9]+")));
}

struct Misuse {
    std::vector<std::string> options;
    const char* line;
};

TEST_F(CrashDoctorTest, RefusesWrongUse) {
    const Misuse kMisuses[] = {
        {{"--frobnicate"}, "crash_doctor: there is no option --frobnicate"},
        {{"-x"}, "crash_doctor: there is no option -x"},
        {{"--server"}, "crash_doctor: --server wants a value"},
        {{"--server", ""}, "crash_doctor: --server must not be empty"},
        {{"--data-home", "here"}, "crash_doctor: --data-home wants an absolute path, and not 'here'"},
        {{"--wait", "0"}, "crash_doctor: --wait wants 1 to 3600 seconds, and not '0'"},
        {{"--wait", "3601"}, "crash_doctor: --wait wants 1 to 3600 seconds, and not '3601'"},
        {{"--wait", "1s"}, "crash_doctor: --wait wants 1 to 3600 seconds, and not '1s'"},
        {{"now"}, "crash_doctor: 'now' belongs to no option"},
    };
    for (const Misuse& misuse : kMisuses) {
        const Diagnosis diagnosis = run(kCrashDoctor, misuse.options);
        EXPECT_EQ("exit 1", diagnosis.end);
        EXPECT_THAT(diagnosis.lines, testing::ElementsAre(misuse.line, "Try 'crash_doctor --help'."));
    }
}

} // namespace

} // namespace vantor::test
