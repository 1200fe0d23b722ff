/*
 * Turns the command line into a list of commands for the runner. One pass over the arguments
 * checks their values and gathers the settings, the opening, and the sends as lines of the script
 * language. Only after that pass are the sends parsed and paired with receives, so options about
 * replies and buffer size count wherever they stand. The list then runs from OPEN through the
 * sends to CLOSE; a script supplies its own list instead, and interactive mode leaves it empty.
 * Failures return false with the reason in err.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <korvan/luarec.h>

#include "codes.h"

namespace slitalk {

// The defaults quoted here are only text: 4096 repeats max in parseOptions() and 32 repeats
// Options::bytes, so changing one means changing the other.
const char* usageText() {
    return "usage: slitalk [options] [LU]            one session on LU (default LU1)\n"
           "       slitalk [options] --script FILE    commands from FILE ('-' = standard input)\n"
           "       slitalk [options] -i               commands typed on standard input, run line by line\n"
           "\n"
           "opening the session (default --bind):\n"
           "  --initself HEX      send this INITSELF RU (it begins 010681)\n"
           "  --logon TEXT        send this logon message\n"
           "  --bind              send nothing, wait for the host's BIND\n"
           "  --sscp              SSCP access: talk to the SSCP before the BIND\n"
           "  --retry SEC         retry delay after the host rejects the INITSELF or logon\n"
           "  --entry E           sli (event, default), sli_call (routine), korvan (window or queue)\n"
           "what to send, in the order given; each send is followed by one receive\n"
           "unless --no-reply:\n"
           "  --send TEXT         LU data          --send-hex HEX     LU data in hex\n"
           "  --send-file PATH    LU data          --sscp-send TEXT   SSCP data\n"
           "  --stdin             every line of standard input as LU data\n"
           "  --command NAME      a command by name: BID, CHASE, LUSTAT_LU, RTR, QEC, ...\n"
           "  --max N             receive buffer size (default 4096)\n"
           "  --no-reply          do not receive after each send\n"
           "  --abend             close abnormally (default: normal close)\n"
           "output:\n"
           "  --ebcdic            text is EBCDIC (code page 037): sent text is converted, received\n"
           "                      text is shown converted\n"
           "  --dump N            show at most N bytes of received data (default 64, 0 = all)\n"
           "  --flow              print the SNA exchange, one line per RU with its bytes\n"
           "  --bytes N           bytes of each RU shown by --flow and --ladder (default 32, 0 = all)\n"
           "  --ladder FILE       write the exchange as a ladder diagram (HTML with SVG)\n"
           "  --timeout MS        longest wait for any completion (default 10000)\n"
           "  --spin US           look for a completion US microseconds before each wait blocks (default 0)\n"
           "  --host-file FILE    describe the standard host with this host file\n"
           "exit status: 0 success, 1 a verb failed, 2 usage, 3 time-out, 4 system error\n";
}

namespace {

// False with the system's reason in why.
bool readFile(const std::string& path, std::string& out, std::string& why) {
    // Cleared first so that the reason is this open's and not one left by an earlier call; if the
    // open sets none, ENOENT stands in.
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = std::strerror(errno ? errno : ENOENT);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

// o is filled while the arguments are read, so after a false return it may hold part of them; only
// err and plainError are meaningful then.
bool parseOptions(int argc, char** argv, Options& o, std::string& err, std::string (*stdinText)()) {
    std::string lu = "LU1";
    Command open;
    open.op = Op::Open;
    open.initType = LUA_INIT_TYPE_PRIM;
    std::vector<Command> middle;
    std::string script;
    bool haveScript = false, reply = true, abend = false, stdinUsed = false, luGiven = false;
    uint16_t max = 4096;
    ParseOptions po;
    // Text options are converted when --ebcdic is given anywhere.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--ebcdic") po.ebcdic = true;

    // Stepping i past the value keeps the main loop from reading it as an option, so a value may
    // begin with '-', as in "--script -". An option in last place ends with "wants a value".
    auto value = [&](int& i, const std::string& name, std::string& v) {
        if (i + 1 >= argc) { err = name + " wants a value"; return false; }
        v = argv[++i];
        return true;
    };
    // A send built from the script language, so both paths mean the same.
    auto addSend = [&](const std::string& line, uint8_t replyFlows) {
        Command c;
        bool empty = false;
        if (!parseCommand(line, po, c, &empty, err)) return false;
        middle.push_back(c);
        // replyFlows 0 means no receive for this send even without --no-reply. "--send HELLO"
        // gives two commands: the send, and a receive on the LU normal flow.
        if (reply && replyFlows) {
            Command r;
            r.op = Op::Receive;
            r.flows = replyFlows;
            middle.push_back(r);
        }
        return true;
    };
    std::vector<std::pair<std::string, uint8_t>> sends;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        // Returns before the remaining arguments and the final checks, with no commands built.
        if (a == "-h" || a == "--help") { o.help = true; return true; }
        else if (a == "--initself") {
            if (!value(i, a, v)) return false;
            open.initType = LUA_INIT_TYPE_SEC_IS;
            if (!parseHex(v, open.data) || open.data.empty()) { err = "--initself wants hex"; return false; }
        } else if (a == "--logon") {
            if (!value(i, a, v)) return false;
            open.initType = LUA_INIT_TYPE_SEC_LOG;
            // Converted here because the OPEN does not pass through parseCommand(), which gets po
            // for the sends.
            open.data = po.ebcdic ? toEbcdic(v) : Bytes(v.begin(), v.end());
            if (open.data.empty()) { err = "--logon wants text"; return false; }
        } else if (a == "--bind") {
            // The last opening option wins: clearing the data drops the RU or message that an
            // earlier --initself or --logon left.
            open.initType = LUA_INIT_TYPE_PRIM;
            open.data.clear();
        } else if (a == "--sscp") {
            open.initType = LUA_INIT_TYPE_PRIM_SSCP;
            open.data.clear();
        } else if (a == "--retry") {
            if (!value(i, a, v)) return false;
            char* end = nullptr;
            unsigned long s = std::strtoul(v.c_str(), &end, 10);
            // *end catches trailing characters ("30s") and v.empty() an empty value, for which
            // strtoul would give 0. "-1" wraps to a huge number and fails the range test that
            // guards the 16-bit field.
            if (*end || v.empty() || s > 0xFFFF) { err = "--retry wants seconds"; return false; }
            open.retry = static_cast<uint16_t>(s);
        } else if (a == "--entry") {
            if (!value(i, a, v)) return false;
            if (v == "sli") o.run.entry = Entry::Sli;
            else if (v == "sli_call") o.run.entry = Entry::SliCall;
            else if (v == "korvan") o.run.entry = Entry::Korvan;
            else { err = "--entry: sli, sli_call or korvan"; return false; }
        } else if (a == "--send" || a == "--sscp-send") {
            if (!value(i, a, v)) return false;
            sends.push_back({std::string(a == "--send" ? "send lu text " : "send sscp text ") + v,
                             a == "--send" ? LUA_FLOW_LU_NORM : LUA_FLOW_SSCP_NORM});
        } else if (a == "--send-hex") {
            if (!value(i, a, v)) return false;
            sends.push_back({"send lu hex " + v, LUA_FLOW_LU_NORM});
        } else if (a == "--send-file") {
            if (!value(i, a, v)) return false;
            std::string text, why;
            // Read only to find out now whether the file can be read, and to give the system's
            // reason if not. The text is dropped; the send line carries the path.
            if (!readFile(v, text, why)) {
                err = "--send-file " + v + ": cannot read it: " + why;
                o.plainError = true;
                return false;
            }
            sends.push_back({"send lu file " + v, LUA_FLOW_LU_NORM});
        } else if (a == "--command") {
            if (!value(i, a, v)) return false;
            const int type = messageTypeByName(v);
            if (!isCommandType(type)) {
                err = "--command " + v + ": " + v + " is not a command (they are " + commandNames() + ")";
                return false;
            }
            // Flow 0: a command sent by name gets no receive of its own.
            sends.push_back({"send " + v, 0});
        } else if (a == "--stdin") {
            // --stdin and "--script -" share this flag, which keeps the promise that stdinText is
            // called at most once.
            if (stdinUsed) { err = "standard input is read only once"; return false; }
            stdinUsed = true;
            std::istringstream in(stdinText());
            std::string l;
            while (std::getline(in, l)) {
                // getline() leaves the CR of a CR LF line end, which would otherwise be sent as
                // data.
                if (!l.empty() && l.back() == '\r') l.pop_back();
                sends.push_back({"send lu text " + l, LUA_FLOW_LU_NORM});
            }
        } else if (a == "--max") {
            if (!value(i, a, v)) return false;
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // 65535 is the most a uint16_t holds. 0 passes; Runner::issue() then still allocates
            // one byte.
            if (*end || v.empty() || n > 0xFFFF) { err = "--max wants a size up to 65535"; return false; }
            max = static_cast<uint16_t>(n);
        } else if (a == "--dump") {
            if (!value(i, a, v)) return false;
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (*end || v.empty()) { err = "--dump wants a number of bytes"; return false; }
            o.run.dumpLimit = n;
        } else if (a == "--no-reply") {
            reply = false;
        } else if (a == "--abend") {
            abend = true;
        } else if (a == "--ebcdic") {
            o.run.ebcdic = true;
        } else if (a == "--flow") {
            o.flow = true;
        } else if (a == "--ladder") {
            if (!value(i, a, o.ladder)) return false;
        } else if (a == "--timeout") {
            if (!value(i, a, v)) return false;
            char* end = nullptr;
            long ms = std::strtol(v.c_str(), &end, 10);
            // 0 is refused: Runner::waitFor() would find its deadline passed and report a time-out
            // before waiting at all.
            if (*end || v.empty() || ms <= 0) { err = "--timeout wants milliseconds"; return false; }
            o.run.timeoutMs = static_cast<int>(ms);
        } else if (a == "--spin") {
            if (!value(i, a, v)) return false;
            char* end = nullptr;
            long us = std::strtol(v.c_str(), &end, 10);
            if (*end || v.empty() || us < 0 || us > 1000000) { err = "--spin wants microseconds (0 to 1000000)"; return false; }
            o.run.spinUs = static_cast<int>(us);
        } else if (a == "--bytes") {
            if (!value(i, a, v)) return false;
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // strtoul accepts a minus sign and wraps the result: "-1" would come back as the
            // largest unsigned long, and there is no upper limit here to stop it, so the sign
            // itself is tested.
            if (*end || v.empty() || v[0] == '-') { err = "--bytes wants a number of bytes (0 = all)"; return false; }
            o.bytes = n;
        } else if (a == "--host-file") {
            if (!value(i, a, o.hostFile)) return false;
        } else if (a == "-i" || a == "--interactive") {
            o.interactive = true;
        } else if (a == "--script") {
            if (!value(i, a, v)) return false;
            haveScript = true;
            if (v == "-") {
                if (stdinUsed) { err = "standard input is read only once"; return false; }
                stdinUsed = true;
                script = stdinText();
            } else {
                std::string why;
                if (!readFile(v, script, why)) {
                    err = "--script " + v + ": cannot read it: " + why;
                    o.plainError = true;
                    return false;
                }
            }
        } else if (!a.empty() && a[0] == '-') {
            err = "unknown option " + a;
            return false;
        } else if (luGiven) {
            err = "two LU names, " + lu + " and " + a + ": a run opens one session";
            return false;
        } else {
            lu = a;
            luGiven = true;
        }
    }
    // Runner::issue() copies at most 8 characters into the blank-padded name field, so a longer
    // name such as LUNAME123 would be cut to LUNAME12 and could address another LU.
    if (lu.size() > 8) { err = "LU name longer than 8 characters"; return false; }
    o.parse = po;
    if (o.interactive) {
        // Checked after the loop, so the conflict is found whatever the order of the options.
        if (haveScript || !sends.empty() || stdinUsed) { err = "--interactive takes its commands from standard input only"; return false; }
        return true;
    }
    if (haveScript) {
        if (!sends.empty()) { err = "--script and send options exclude each other"; return false; }
        // The OPEN, CLOSE and LU name gathered above are not added; the script's list is taken as
        // it stands.
        return parseScript(script, po, o.commands, err);
    }
    for (auto& s : sends)
        if (!addSend(s.first, s.second)) return false;
    // Set only now, since --max may follow the sends it applies to.
    for (Command& c : middle)
        if (c.op == Op::Receive) c.max = max;
    open.lu = lu;
    // SSCP access: the OPEN completes only at SDT, so it stays outstanding
    // while the SSCP traffic runs.
    open.async = open.initType == LUA_INIT_TYPE_PRIM_SSCP;
    // For example, "--sscp --sscp-send HELLO" gives an OPEN that is not waited for, a receive for
    // the SSCP's ready message, the send, a receive for its reply, and the CLOSE.
    o.commands.push_back(open);
    // With nothing to send, the SSCP's readiness does not matter and the CLOSE follows the OPEN
    // directly.
    if (open.async && !middle.empty()) {
        // The SSCP says it is ready with LUA_INIT_COMPLETE first.
        Command st;
        st.op = Op::Receive;
        st.flows = LUA_FLOW_SSCP_NORM;
        o.commands.push_back(st);
    }
    // The close ends an OPEN still waiting for its BIND with LUA_CANCELLED.
    o.commands.insert(o.commands.end(), middle.begin(), middle.end());
    Command close;
    close.op = Op::Close;
    close.abend = abend;
    o.commands.push_back(close);
    return true;
}

}  // namespace slitalk
