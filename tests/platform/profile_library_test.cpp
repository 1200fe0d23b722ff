// Private profile files and dynamic libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os_test_util.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// A fresh folder under the temporary folder, removed at the end.
struct TempDir {
    // Set in the constructor and deleted with everything in it by the destructor, so a path built
    // from it is good only while the TempDir lives.
    fs::path path;
    explicit TempDir(const char* tag) {
        // The tag keeps two folders apart when one thread makes them within the same millisecond,
        // as BareNameLookup does with "conf" and "cwd".
        path = fs::temp_directory_path() /
               ("kvp_" + std::string(tag) + "_" + std::to_string(os::currentThreadId()) + "_" +
                std::to_string(os::monotonicMs()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // inside a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = path / name;
        // Binary mode keeps the \r\n pairs exactly as given. The unnamed stream is closed at the
        // end of this statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// Each line feeds one or more rows of the case table below. The last line has no line end on
// purpose, so its value must be read up to the end of the file.
const char kProfile[] =
    "; LU configuration\r\n"
    "[Other]\r\n"
    "only_other=5\r\n"
    "[SLI]\r\n"
    "DEFAULT_RU_SIZE=1024\r\n"
    "  Spaced Key  =   77   \r\n"
    "neg=-5\r\n"
    "plus=+9\r\n"
    "trailing=12abc\r\n"
    "inline=7 ; the usual size\r\n"
    "word=abc\r\n"
    "empty=\r\n"
    "minus_only=-\r\n"
    "dup=1\r\n"
    "dup=2\r\n"
    "[Last]\r\n"
    "no_newline=31";

}  // namespace

TEST(Profile, ValuesDefaultsAndLookupRules) {
    TempDir dir("profile");
    // The table holds bare c_str() pointers, so both strings must outlive it and stay unchanged.
    std::string file = dir.write("LUMECFG.INI", kProfile).string();
    std::string missing = (dir.path / "NOFILE.INI").string();
    struct Case {
        const char* file;
        const char* section;
        const char* key;
        int def;
        // Negative results are compared in their unsigned form: with a 32-bit unsigned, -5 is
        // expected as 4294967291 and a default of -1 as 4294967295.
        unsigned expected;
    } cases[] = {
        {file.c_str(), "SLI", "DEFAULT_RU_SIZE", 0xFFFF, 1024},
        {file.c_str(), "sli", "default_ru_size", 0xFFFF, 1024},   // names are case-blind
        {file.c_str(), "SLI", "spaced key", 0, 77},               // blanks trimmed
        {file.c_str(), "SLI", "neg", 0, static_cast<unsigned>(-5)},
        {file.c_str(), "SLI", "plus", 0, 9},
        {file.c_str(), "SLI", "trailing", 0, 12},                 // leading digits count
        {file.c_str(), "SLI", "inline", 0, 7},
        {file.c_str(), "SLI", "word", 99, 99},                    // not a number
        {file.c_str(), "SLI", "empty", 99, 99},
        {file.c_str(), "SLI", "minus_only", 99, 99},
        {file.c_str(), "SLI", "dup", 0, 1},                       // first one wins
        {file.c_str(), "Other", "only_other", 0, 5},
        {file.c_str(), "SLI", "only_other", 42, 42},              // other section's key
        {file.c_str(), "Last", "no_newline", 0, 31},
        {file.c_str(), "SLI", "no_such_key", 0xFFFF, 0xFFFF},
        {file.c_str(), "NoSection", "DEFAULT_RU_SIZE", 0xFFFF, 0xFFFF},
        {missing.c_str(), "SLI", "DEFAULT_RU_SIZE", 0xFFFF, 0xFFFF},
        {file.c_str(), "SLI", "no_such_key", -1, static_cast<unsigned>(-1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key + " in " + c.file);
        EXPECT_EQ(os::profileInt(c.file, c.section, c.key, c.def), c.expected);
    }
}

#if !defined(_WIN32)
// A bare file name: $KORVAN_CONFIG_DIR when set, else the current folder.
TEST(Profile, BareNameLookup) {
    TempDir conf("conf"), cwd("cwd");
    // Each file holds a different size, so the number returned tells which file was read: 512 or
    // 256 from the configuration folder, 128 from the current one.
    conf.write("KVPTEST.INI", "[SLI]\nDEFAULT_RU_SIZE=512\n");
    conf.write("kvplower.ini", "[SLI]\nDEFAULT_RU_SIZE=256\n");
    cwd.write("KVPCWD.INI", "[SLI]\nDEFAULT_RU_SIZE=128\n");
    const char* oldEnv = std::getenv("KORVAN_CONFIG_DIR");
    // Copied because setenv and unsetenv may invalidate the pointer getenv returned.
    std::string saved = oldEnv ? oldEnv : "";
    fs::path oldCwd = fs::current_path();
    // The current folder belongs to the whole process, so it has to be put back before the test
    // ends.
    fs::current_path(cwd.path);

    ::setenv("KORVAN_CONFIG_DIR", conf.path.c_str(), 1);
    EXPECT_EQ(os::profileInt("KVPTEST.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF), 512u);
    // A Windows-style upper-case name finds the lower-case file.
    EXPECT_EQ(os::profileInt("KVPLOWER.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF), 256u);
    // With the variable set, the current folder is not consulted.
    EXPECT_EQ(os::profileInt("KVPCWD.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF), 0xFFFFu);

    ::unsetenv("KORVAN_CONFIG_DIR");
    EXPECT_EQ(os::profileInt("KVPCWD.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF), 128u);
    // The reverse of the case above: this file exists only in the configuration folder, which is
    // no longer searched, so the default comes back.
    EXPECT_EQ(os::profileInt("KVPTEST.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF), 0xFFFFu);

    // Must run before cwd is destroyed, since its destructor removes the folder the process is
    // standing in.
    fs::current_path(oldCwd);
    // If the variable was not set at the start, the unsetenv above has already restored that
    // state.
    if (oldEnv) ::setenv("KORVAN_CONFIG_DIR", saved.c_str(), 1);
}
#endif

TEST(Library, LoadsCallsAndReportsMissingPieces) {
#if defined(_WIN32)
    const char* names[] = {"kvptestlib.dll", "kvptestlib", "KVPTESTLIB"};
#else
    std::string full = std::string(KVP_TESTLIB_DIR) + "/libkvptestlib.so";
    std::string bare = std::string(KVP_TESTLIB_DIR) + "/kvptestlib";   // mapped to lib<name>.so
    std::string upper = std::string(KVP_TESTLIB_DIR) + "/KVPTESTLIB";  // and in lower case
    const char* names[] = {full.c_str(), bare.c_str(), upper.c_str()};
#endif
    for (const char* name : names) {
        SCOPED_TRACE(name);
        os::Library* lib = os::libraryLoad(name);
        ASSERT_NE(lib, nullptr) << "error " << os::lastError();
        using Fn = int (*)(int);
        // The library exports the function as extern "C", so the plain name finds it. The cast
        // must match its real signature, int(int), because nothing checks it.
        auto fn = reinterpret_cast<Fn>(os::librarySymbol(lib, "kvpTestAnswer"));
        ASSERT_NE(fn, nullptr);
        // The function returns x * 2 + 1, so 20 gives 41. This shows that the symbol found is the
        // right one and can be called.
        EXPECT_EQ(fn(20), 41);
        // Cleared first, so that the 127 below can only come from the failed lookup and not from
        // an earlier call.
        os::setLastError(0);
        EXPECT_EQ(os::librarySymbol(lib, "kvpNoSuchFunction"), nullptr);
        EXPECT_EQ(os::lastError(), 127u);
        // fn points into the library, so it must not be called after this. Each name is loaded and
        // freed in its own pass.
        os::libraryFree(lib);
    }
}

TEST(Library, MissingLibraryIs126) {
    std::string inFolder = std::string(KVP_TESTLIB_DIR) + "/kvp_no_such_module";
    // A bare name, a name with an extension and a full path must all end in the same error,
    // whichever way the name is resolved.
    for (const char* name : {"kvp_no_such_module", "kvp_no_such_module.dll", inFolder.c_str()}) {
        SCOPED_TRACE(name);
        os::setLastError(0);
        EXPECT_EQ(os::libraryLoad(name), nullptr);
        EXPECT_EQ(os::lastError(), 126u);
    }
}
