// The standard host's description: what a host file (docs/hostfile.md) or
// dravik_host_load_text sets. Parsed once; sessions keep the version that
// was current when they started.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dravik {

enum class BindAfterInit { Auto, Yes, No };
enum class Strict { Off, On, Unbind };

struct RejectRule {
    std::string kind;          // upper case: INITSELF, LOGON, LU_DATA, CHASE, ...
    std::uint32_t sense = 0;
    std::uint32_t count = 1;   // 0 = every one
};

struct AtRule {
    enum When { InSession, Data } when = InSession;
    std::uint32_t n = 0;       // Data: after the n-th echoed chain
    std::uint32_t delay = 0;
    std::string command;
};

struct HostConfig {
    BindAfterInit bindAfterInit = BindAfterInit::Auto;
    std::uint32_t initWait = 250;       // ms, for BindAfterInit::Auto
    std::string logonPrefix = "LOGON";  // empty = any SSCP data is a logon
    std::uint8_t fm = 3, ts = 3;
    std::uint8_t sendRu = 0x85;         // BIND byte 10: the secondary's (library's) sends
    std::uint8_t recvRu = 0x85;         // BIND byte 11: the primary's (host's) sends
    bool negotiable = false;
    std::uint8_t sendMode = 0;          // BIND byte 7 bits 0-1: 0 FDX, 1 HDX contention, 2 HDX flip-flop
    bool brackets = false;              // BIND byte 6 bit 2
    bool luSendsFirst = false;          // HDX-FF reset state: the secondary (library) sends
    std::vector<std::uint8_t> bindImage;  // whole BIND given; overrides the fields
    bool stsn = false;
    std::uint8_t stsnAction = 0x50;
    std::uint32_t delayRsp = 0, delayBind = 0, delayStsn = 0, delaySdt = 0,
                  delayEcho = 0, delayClear = 0, delayUnbind = 0;
    bool echo = true;
    bool echoCopyRh = false;            // echo with the library's RH byte 1
    std::vector<RejectRule> rejects;
    std::vector<AtRule> ats;
    Strict strict = Strict::On;
};

struct HostDescription {
    bool standard = true;
    std::uint32_t latency = 0;   // ms from RUI_CALL to the earliest completion routine
    HostConfig global;
    std::map<std::string, std::shared_ptr<const HostConfig>> perLu;  // key: LU name, 8 blank padded
    std::shared_ptr<const HostConfig> globalPtr;
    std::shared_ptr<const HostConfig> forLu(const std::string& key) const;
};

// 0 and the description, or the first bad line's number; why, when given,
// then says which word is wrong and what was expected there.
int parseHostDescription(const std::string& text, HostDescription& out, std::string* why = nullptr);
std::vector<std::uint8_t> buildBind(const HostConfig& c);
// RU size byte for a size in bytes (mantissa * 2^exponent), -1 if none fits exactly.
int encodeRuSize(std::uint32_t size);
// A host command line: true when it parses (used to check "at" lines early).
bool validCommand(const std::string& command);
bool parseReject(const std::vector<std::string>& words, RejectRule& out);
std::vector<std::string> splitWords(const std::string& line);

}  // namespace dravik
