// Helpers for the trace-service tests: environment, temporary files, the
// service back at its defaults around each test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <peltrane/peltrane_capture.h>

namespace peltrane_test {

inline void setEnv(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");  // an empty value removes it
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

inline void clearConfigEnv() {
    for (const char* v : {"PELTRANE_TRACE_LEVEL", "PELTRANE_VERB_TRACE", "PELTRANE_LOG_LEVEL",
                          "PELTRANE_OUTPUT", "PELTRANE_CONFIG", "PELTRANE_DUMP_BYTES"})
        setEnv(v, nullptr);
}

// A file name of the current test in the temporary folder, removed first.
inline std::string tempPath(const char* suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
    for (char& ch : name)
        if (ch == '/')
            ch = '_';  // parameterised tests have '/' in their names
    const std::string p = ::testing::TempDir() + "peltrane_" + name;
    std::remove(p.c_str());
    return p;
}

inline std::vector<std::string> readLines(const std::string& path) {
    peltrane_flush();
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every test starts and ends with the service at its defaults, output on
// stderr, no capture.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearConfigEnv();
        peltrane_reconfigure();
    }
    void TearDown() override {
        peltrane_capture_stop();
        clearConfigEnv();
        peltrane_reconfigure();
    }
};

}  // namespace peltrane_test
