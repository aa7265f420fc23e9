// krlog: finds the hosts that publish a log area, lists and steers their
// modules, and prints their logs.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "KRCollect.h"
#include "KRFleet.h"
#include "KRLog.h"
#include "KRToolConfig.h"
#include "KRToolHosts.h"
#include "KRToolModules.h"
#include "KRToolSys.h"
#include "KRToolTail.h"
#include "KRToolText.h"
#ifdef KRLOG_HAVE_TOP
#include "KRTopModel.h"
#endif

namespace {

// The run functions return these codes and main passes them on as the process status. Success must
// stay 0, because callers test a result with "if (int rc = ...) return rc" and go on only when it
// is zero.
constexpr int kExitOk = 0;
// For a command line that was understood but could not be carried out, such as a host that does
// not exist or an area that cannot be attached.
constexpr int kExitFailure = 1;
// For a command line that does not make sense in itself: an unknown command, a bad option value or
// a wrong number of arguments.
constexpr int kExitUsage = 2;
// A backlog beyond this would hold gigabytes.
constexpr unsigned long long kMaxBacklog = 1000000;

// Goes to standard output when help is asked for, and to standard error with status 2 when the
// command is missing or unknown. The text is kept by hand beside the table in commands(), so a new
// command needs an entry in both.
const char kMainUsage[] =
    "usage: krlog COMMAND [ARGS]\n"
    "\n"
    "Looks at and steers the processes that log with KRLog.\n"
    "\n"
    "commands:\n"
    "  ps [--json]                        list the hosts that publish a log area\n"
    "  modules PID|NAME [--json]          show the module table of a host\n"
    "  level PID|NAME MODULE|all LEVEL    set the level of a module, or of all\n"
    "  enable PID|NAME MODULE             switch a module on\n"
    "  disable PID|NAME MODULE            switch a module off\n"
    "  tail PID|NAME|--all [-f] [--newest] [-n N] [--level L] [--module M,...]\n"
    "       [--grep RE] [--since T] [--json] [--color=WHEN]\n"
    "                                     print a host's log, or every host's\n"
    "  collect [--format json|syslog] [--to DEST] [--backlog N]\n"
    "          [--level L] [--module M,...] [--grep RE] [--state FILE]\n"
    "                                     forward every host's records to a file, socket or syslog\n"
    "  top PID|NAME                       live view of a host's modules and log, steering them\n"
    "  gc                                 remove log areas that nobody uses any more\n"
    "  config check [FILE] [--exe NAME]   check a configuration file as a host reads it\n"
    "\n"
    "options: --help (also after a command), --version\n";

// Describes one option of a command. parseArgs turns it into one of three kinds of CLI11 option: a
// plain flag, a flag with an optional value, or an option that needs a value. valueOptional is
// looked at only when takesValue is set.
struct OptionSpec {
    const char* longName; // without the dashes
    char shortName;       // 0 when there is none
    bool takesValue;
    bool valueOptional; // --name alone is allowed, a value only as --name=VALUE
};

// What parseArgs hands to a command. An option has an entry only when it was on the command line,
// so has() tells one given with an empty value from one not given; value() returns an empty string
// for both. The checks of --state and --exe depend on this difference.
struct ParsedArgs {
    std::map<std::string, std::string> options; // by long name; flags map to ""
    std::vector<std::string> positionals;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string value(const std::string& name) const {
        auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    }
};

// The name of the option a CLI11 mismatch is about, with its dashes: its
// message starts with that name, bare for flags.
std::string mismatchedOption(const std::string& what) {
    std::string name = what.substr(0, what.find_first_of(": "));
    // A bare name gets one dash when it is a single letter and two otherwise, so "f" becomes "-f"
    // and "follow" becomes "--follow". A name that already starts with a dash stays as it is.
    if (name.compare(0, 1, "-") != 0) name = (name.size() == 1 ? "-" : "--") + name;
    return name;
}

// Options and positionals of one command through CLI11. False with a message
// in *error for an unknown option, a missing value or a value given to a
// flag; the number of positionals is the caller's to check.
bool parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* out,
               std::string* error) {
    CLI::App app;
    // Called without a name, this removes CLI11's built-in help option. --help then comes from the
    // specs like any other option, and main prints the command's own help.
    app.set_help_flag();
    // Arguments CLI11 does not know are collected for remaining() instead of raising an exception,
    // so that the loop after the parse can word the message itself.
    app.allow_extras();
    // Sized once, before the options are added: CLI11 keeps references to the elements, and a
    // vector that grew later would move them away. Entry i belongs to specs[i] and added[i].
    std::vector<std::string> values(specs.size());
    std::vector<bool> flags(specs.size(), false);
    std::vector<CLI::Option*> added;
    for (size_t i = 0; i < specs.size(); ++i) {
        const OptionSpec& s = specs[i];
        std::string names = std::string("--") + s.longName;
        // CLI11 takes both spellings in one string, for example "-n,--lines".
        if (s.shortName != 0) names = std::string("-") + s.shortName + "," + names;
        if (!s.takesValue) {
            // Without disable_flag_override CLI11 would accept "--json=x"; with it such a value
            // raises the mismatch handled below. TakeLast lets a flag be repeated without an
            // error.
            CLI::Option* o = app.add_flag(names)->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            added.push_back(o);
        } else if (s.valueOptional) {
            // A flag that may carry "=VALUE": the next argument is never its value.
            added.push_back(app.add_flag(names + "{}", values[i])->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
        } else {
            // When the option is repeated the last value wins: "-n 5 -n 10" leaves "10". The value
            // stays text here; the command that uses it checks its form and range.
            added.push_back(app.add_option(names, values[i])->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
        }
    }
    // A name without dashes makes this a positional. Being bound to a vector it takes any number
    // of arguments, in their order on the command line.
    app.add_option("args", out->positionals);
    // CLI11 takes arguments from the back of the vector it is given, so they must be passed in
    // reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // CLI11 raises the same exception type for a flag given a value and for an option missing
        // one, so the wording of its message decides between the two texts. ArgumentMismatch
        // derives from ParseError, so its handler has to come before the general one.
        const std::string what = e.what();
        *error = "option '" + mismatchedOption(what) + "' " +
                 (what.find("flag override") != std::string::npos ? "takes no value" : "needs a value");
        return false;
    } catch (const CLI::ParseError& e) {
        *error = e.what();
        return false;
    }
    // What CLI11 could not place is sorted here: the "--" separator is dropped, something that
    // looks like an option is an error, and the rest counts as positional.
    for (const std::string& extra : app.remaining()) {
        if (extra == "--") continue;
        // A lone "-" is not an option and passes as a positional. The message leaves the value
        // out: "--foo=1" is reported as '--foo'.
        if (extra.size() > 1 && extra[0] == '-') {
            *error = "unknown option '" + extra.substr(0, extra.find('=')) + "'";
            return false;
        }
        out->positionals.push_back(extra);
    }
    // Only options that were seen get an entry. The key is the long name even when the short one
    // was typed, so "-n 5" is found under "lines".
    for (size_t i = 0; i < specs.size(); ++i)
        if (added[i]->count() != 0) out->options[specs[i].longName] = specs[i].takesValue ? values[i] : "";
    return true;
}

// One row of the command table. main parses with its options and checks the number of positionals
// against minArgs and maxArgs before it calls run, so a run function may use the first minArgs
// positionals without checking that they exist.
struct Command {
    const char* name;
    const char* usage; // the first line of its help
    // A std::string, unlike usage, because some help texts are put together at run time with words
    // from krsys::helpWords().
    std::string details;
    std::vector<OptionSpec> options;
    // Both bounds are inclusive: 1 and 2 for config means that "check" is required and one file
    // may follow.
    size_t minArgs, maxArgs;
    int (*run)(const ParsedArgs&);
};

// Prints the message and the command's usage line on standard error and returns the usage status,
// so that a caller can report and leave in one return statement.
int usageError(const Command& cmd, const std::string& message) {
    std::fprintf(stderr, "krlog: %s\nusage: %s\n", message.c_str(), cmd.usage);
    return kExitUsage;
}

// The counterpart of usageError for a command line that was in order: the message goes out without
// the usage line, and the status is 1.
int failure(const std::string& message) {
    std::fprintf(stderr, "krlog: %s\n", message.c_str());
    return kExitFailure;
}

// Accepts 1 to 0x7FFFFFFF, the positive range of a signed 32-bit number. Zero is refused because
// it names no host process. On false *pid is left as it was.
bool parsePid(const std::string& text, uint32_t* pid) {
    unsigned long long v = 0;
    if (!parseUnsigned(text, 0x7FFFFFFFull, &v) || v == 0) return false;
    *pid = static_cast<uint32_t>(v);
    return true;
}

// ---- hosts and their modules ----

int changedSize(uint32_t pid) {
    // Reported when areaFaulted shows that access to the mapped area failed. Callers test the flag
    // after their reads and before they print a result, since values read around a fault mean
    // nothing.
    return failure("the log area of process " + std::to_string(pid) + " changed size while it was read");
}

// Returns an empty string when the entry cannot be read. The empty name alone does not say why, so
// callers that must know look at areaFaulted afterwards.
std::string moduleName(IKRLOGReader* reader, uint32_t index) {
    ModuleEntry e;
    return readEntry(reader, index, &e) ? boundedName(e.name, sizeof(e.name)) : std::string();
}

// Builds the list for the message about an unknown module, such as "net, disk", or "none" for an
// empty table. The names come out of another process's memory, so each one is escaped before it
// reaches the terminal.
std::string knownModules(IKRLOGReader* reader) {
    const uint32_t count = moduleCount(reader);
    if (count == 0) return "none";
    std::string list;
    for (uint32_t i = 0; i < count; ++i) list += (i ? ", " : "") + escapeForeign(moduleName(reader, i));
    return list;
}

// Gives the form used in messages and passed to the live view, for example "process 42
// (/usr/bin/app)". The path is another process's data and is therefore escaped.
std::string describe(uint32_t pid, const ProcessInfo& p) { return "process " + std::to_string(pid) + " (" + escapeForeign(p.executable) + ")"; }

// Attaches the reader to pid's log area, telling apart why it cannot. An
// ended process's area (of the caller's own user) serves commands that only
// read (readOnly); the others refuse it.
int openHost(uint32_t pid, IKRLOGReader** reader, ProcessInfo* info, bool readOnly) {
    // The checks run from the general to the particular so that each cause gets its own message:
    // no process, no area, an area of another user, no permission, an area that cannot be
    // attached. *reader is set only on success, while *info may be filled in even when the result
    // is a failure.
    if (!readProcess(pid, info)) {
        char path[512];
        // Only result 3 is taken as an area that an ended process left behind. With any other
        // result there is nothing to read for this pid, and the message says that the process does
        // not exist.
        if (krlogFindArea(pid, path, sizeof(path)) != 3) return failure("no such process: " + std::to_string(pid));
        if (!readOnly) return failure("process " + std::to_string(pid) + " has ended");
        IKRLOGReader* r = IKRLOGReader::getInst();
        if (r == nullptr || !r->attach(pid))
            return failure("cannot read the log area " + escapeForeign(path) + " that process " +
                           std::to_string(pid) + " left: it is damaged");
        // The notice goes to standard error, so that standard output holds nothing but the
        // command's own output and --json stays parseable.
        std::fprintf(stderr, "krlog: process %u has ended; reading the log area it left\n", pid);
        // There is no process to ask any more, so the fields a caller may read are filled in by
        // hand: the area counts as the current user's, and the executable is shown as "?".
        info->uid = ownUser();
        info->executable = "?";
        info->startTicks = 0;
        *reader = r;
        return kExitOk;
    }
    AreaFile area;
    if (!findAreaFile(pid, &area)) return failure(describe(pid, *info) + " publishes no log area");
    // A pid can be reused by another user's process while the old area is still there. Attaching
    // would then show one program's log under the name of another, so owner and process user must
    // agree.
    if (area.uid != info->uid)
        return failure("the log area " + area.path + " belongs to another user (" + userLabel(area.uid) +
                       ") than " + describe(pid, *info) + " (" + userLabel(info->uid) + "); it is not its log area");
    // Checked for a live host whatever readOnly says, because even a command that only reads needs
    // read and write access here. Testing it before the attach gives the missing permission its
    // own message instead of the one about a damaged area.
    if (!mayOpenReadWrite(area.path))
        return failure("the log area of " + describe(pid, *info) + " belongs to another user (" +
                       userLabel(area.uid) + "); run krlog as that user");
    // The reader may be null and is tested before use. Callers get it as a plain pointer and do
    // not delete it.
    IKRLOGReader* r = IKRLOGReader::getInst();
    if (r == nullptr || !r->attach(pid))
        return failure("cannot attach to the log area of " + describe(pid, *info) +
                       ": it is not set up (yet) or damaged");
    *reader = r;
    return kExitOk;
}

// The file name of an executable path; a program replaced on disk shows as
// "PATH (deleted)" and still is that program.
std::string exeFileName(std::string path) {
    // The path is taken by value because it is shortened in place: "/usr/bin/app (deleted)"
    // becomes "/usr/bin/app" and the result is "app". A path that consists of the suffix alone is
    // not cut, which would leave it empty.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return krsys::fileNameOf(path);
}

// The live hosts whose executable's file name is `name`, by pid: processes
// that run under the owner of their area, with an area the library would
// attach to.
std::vector<uint32_t> hostsNamed(const std::string& name) {
    std::vector<uint32_t> pids;
    for (const AreaFile& a : listAreaFiles()) {
        // Skips a further area of a pid that was just added, so that one process does not count as
        // two hosts. Only the last pid is compared, which relies on areas of the same pid being
        // listed next to each other.
        if (!pids.empty() && pids.back() == a.pid) continue;
        ProcessInfo p;
        // A hidden path ("[comm]") is another user's process: its name is not known.
        if (!readProcess(a.pid, &p) || p.uid != a.uid || !krsys::isFullExecutablePath(p.executable)) continue;
        if (!krsys::namesProgram(name, exeFileName(p.executable))) continue;
        char path[512];
        // Result 0 is the one that lets a host count. The path is fetched because the call wants a
        // buffer, and is not used.
        if (krlogFindArea(a.pid, path, sizeof(path)) != 0) continue;
        pids.push_back(a.pid);
    }
    return pids;
}

// PID or NAME: digits are a process id, anything else the file name of a
// live host's executable, which must name exactly one.
int resolveHostArg(const std::string& arg, uint32_t* pid, const Command& cmd) {
    // Text made of digits is not looked up as a name: "0" or a number above the pid range is a
    // usage error, and a program whose file name is all digits can be reached only by its pid. An
    // empty argument goes on to the name lookup.
    if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
        if (!parsePid(arg, pid)) return usageError(cmd, "not a process id: '" + escapeForeign(arg) + "'");
        return kExitOk;
    }
    // hostsNamed returns live hosts only, so the area of an ended process can be opened by pid but
    // not by name.
    const std::vector<uint32_t> pids = hostsNamed(arg);
    if (pids.empty()) return failure("no running host is named " + escapeForeign(arg));
    // The command does not pick one of several matches but lists their pids, for example "2 hosts
    // are named app: 41, 57; give a pid".
    if (pids.size() > 1) {
        std::string list;
        for (uint32_t p : pids) list += (list.empty() ? "" : ", ") + std::to_string(p);
        return failure(std::to_string(pids.size()) + " hosts are named " + escapeForeign(arg) + ": " + list +
                       "; give a pid");
    }
    *pid = pids.front();
    return kExitOk;
}

// Resolves the argument and attaches in one step. It returns 0 on success and otherwise the exit
// code of a message already printed, so the caller just returns it. readOnly is off by default, so
// a command that changes a module refuses an ended host unless it asks for otherwise.
int openHostArg(const std::string& arg, IKRLOGReader** reader, ProcessInfo* info, uint32_t* pid,
                const Command& cmd, bool readOnly = false) {
    if (int rc = resolveHostArg(arg, pid, cmd)) return rc;
    return openHost(*pid, reader, info, readOnly);
}

// MODULE given by name (exact, else the one name that matches ignoring case) or by index.
// A longer name means its first 9 characters, as registration kept them.
bool resolveModule(IKRLOGReader* reader, uint32_t pid, const std::string& spec, uint8_t* index, int* exitCode) {
    // The order of the attempts is the rule of precedence: exact name, then a single match
    // ignoring case, then index. On false the message has been printed and *exitCode is set;
    // *index is written only on success.
    const uint32_t count = moduleCount(reader);
    const std::string name = spec.substr(0, sizeof(ModuleEntry::name) - 1);
    uint8_t i = reader->getModuleIndex(name.c_str());
    // The index is also checked against the current module count, and one outside the table is
    // treated as not found.
    if (i != KRLOG_NO_MODULE && i < count) {
        *index = i;
        return true;
    }
    // -1 means no match so far, -2 more than one, and any other value is the index found. With
    // modules "Net" and "net", the text "NET" ends at -2 and selects neither, while "net" was
    // already found by the exact lookup.
    int match = -1;
    for (uint32_t k = 0; k < count; ++k) {
        if (sameIgnoringCase(moduleName(reader, k), name)) {
            if (match >= 0) {
                match = -2;
                break;
            }
            match = static_cast<int>(k);
        }
    }
    if (match >= 0) {
        *index = static_cast<uint8_t>(match);
        return true;
    }
    // The index comes last, so a module that is itself named "3" wins over the module at index 3.
    // The full text is parsed here, not the shortened name.
    unsigned long long n = 0;
    if (parseUnsigned(spec, 1000, &n) && n < count) {
        *index = static_cast<uint8_t>(n);
        return true;
    }
    // A fault during the lookups makes modules look absent. It is tested first, so that the user
    // is not told that a module is missing when its table could not be read.
    if (areaFaulted) {
        *exitCode = changedSize(pid);
        return false;
    }
    *exitCode = failure("process " + std::to_string(pid) + " has no module '" + escapeForeign(spec) +
                        "'; its modules are: " + knownModules(reader));
    return false;
}

// ---- commands ----

// ps --json: one array, an object per area; what cannot be read is null.
int psJson(const std::vector<AreaFile>& areas) {
    std::string out = "[";
    for (const AreaFile& a : areas) {
        ProcessInfo p;
        const bool alive = readProcess(a.pid, &p) && p.uid == a.uid;
        // Another user's process hides its path and shows only its short name.
        const bool hidden = alive && !krsys::isFullExecutablePath(p.executable);
        std::string exe = "null", path = "null";
        // The brackets are taken off, so "[bash]" gives exe "bash" while path stays null. The size
        // test makes sure that something stands between them.
        if (alive && hidden && p.executable.size() > 2 && p.executable.front() == '[')
            exe = jsonString(p.executable.substr(1, p.executable.size() - 2));
        else if (alive && !hidden) {
            exe = jsonString(exeFileName(p.executable));
            path = jsonString(p.executable);
        }
        std::string ringBytes = "null", modules = "null";
        IKRLOGReader* reader = IKRLOGReader::getInst();
        // Only the area of a live process that may be opened is attached. Otherwise both numbers
        // stay null, and the object is still written, so no area drops out of the list.
        if (alive && mayOpenReadWrite(a.path) && reader != nullptr && reader->attach(a.pid)) {
            ringBytes = std::to_string(reader->getRingSize());
            // The flag is shared by all reads, so it is cleared for each area. Otherwise a fault
            // in one host's area would also hide the module count of the hosts after it.
            areaFaulted = false;
            const uint32_t count = moduleCount(reader);
            if (!areaFaulted) modules = std::to_string(count);
        }
        // Anything longer than the opening bracket means that an object is already there and needs
        // a comma after it. With no areas the output is "[]".
        if (out.size() > 1) out += ",";
        out += "{\"pid\":" + std::to_string(a.pid) + ",\"user\":" + jsonString(userLabel(a.uid)) +
               ",\"state\":" + std::string(alive ? "\"running\"" : "\"ended\"") + ",\"exe\":" + exe +
               ",\"path\":" + path + ",\"ring_bytes\":" + ringBytes + ",\"modules\":" + modules + "}";
    }
    out += "]\n";
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

int cmdPs(const ParsedArgs& args) {
    const std::vector<AreaFile> areas = listAreaFiles();
    if (args.has("json")) return psJson(areas);
    std::printf("%7s  %-10s  %-5s  %-11s  %7s  %s\n", "PID", "USER", "STATE", "APPENDER", "MODULES", "EXECUTABLE");
    for (const AreaFile& a : areas) {
        ProcessInfo p;
        // A pid now run by another user than the area's owner is not its host.
        const bool alive = readProcess(a.pid, &p) && p.uid == a.uid;
        // These are the values shown when the area is not attached: "?" for the appender and the
        // module count, and "-" as the executable of an ended host.
        std::string appender = "?", modules = "?", exe = alive ? escapeForeign(p.executable) : "-";
        IKRLOGReader* reader = IKRLOGReader::getInst();
        if (alive && mayOpenReadWrite(a.path) && reader != nullptr && reader->attach(a.pid)) {
            appender = ringLabel(reader->getRingSize());
            areaFaulted = false;
            const uint32_t count = moduleCount(reader);
            // What could not be read shows as "?".
            if (!areaFaulted) modules = std::to_string(count);
        }
        std::printf("%7u  %-10s  %-5s  %-11s  %7s  %s\n", a.pid, userLabel(a.uid).c_str(), alive ? "alive" : "ended",
                    appender.c_str(), modules.c_str(), exe.c_str());
    }
    return kExitOk;
}

// Declared ahead because the table in commands() needs the functions' addresses, while most of
// their bodies call command() to read their own entry from that table.
int cmdModules(const ParsedArgs& args);
int cmdLevel(const ParsedArgs& args);
int cmdEnable(const ParsedArgs& args);
int cmdDisable(const ParsedArgs& args);
int cmdTail(const ParsedArgs& args);
int cmdCollect(const ParsedArgs& args);
int cmdTop(const ParsedArgs& args);
int cmdGc(const ParsedArgs& args);
int cmdConfig(const ParsedArgs& args);

// Part of each command's option list, so -h and --help are accepted after every command.
const OptionSpec kHelp{"help", 'h', false, false};

// The single table behind dispatch, option parsing, argument counts and help. It is built on the
// first call and lives until the program ends, so references and pointers to its entries stay
// valid. Each row follows the field order of Command: name, usage, details, options, minimum,
// maximum, function.
const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"ps", "krlog ps [--json]",
         "Lists the hosts that publish a log area in " + std::string(krsys::helpWords().areaPlace) + ": process id, the area's owner, whether the\n"
         "process still runs, its appender (the ring's size, or none), its number of modules and its\n"
         "executable. Nothing is changed; 'krlog gc' removes the areas of ended hosts.\n"
         "  --json            one JSON array, an object per area: pid, user, state (running or ended),\n"
         "                    exe, path (of the executable), ring_bytes, modules; null what cannot be read\n",
         {kHelp, {"json", 0, false, false}}, 0, 0, cmdPs},
        {"modules", "krlog modules PID|NAME [--json]",
         "Shows the module table of a host: index, name, level, and whether the module is enabled,\n"
         "prefixes its messages with file and line, and records the thread id.\n"
         "  --json            one JSON array in index order: index, name, level, enabled, file_line,\n"
         "                    thread_id\n",
         {kHelp, {"json", 0, false, false}}, 1, 1, cmdModules},
        {"level", "krlog level PID|NAME MODULE|all LEVEL",
         "Sets the level of one module (by name or index) or of all modules of a host. LEVEL is\n"
         "trace, debug, info, warn (or warning), error or fatal (any case), or a number 0..255. The host sees the\n"
         "change at its next log call.\n",
         {kHelp}, 3, 3, cmdLevel},
        {"enable", "krlog enable PID|NAME MODULE", "Switches a module (by name or index) of a host on.\n", {kHelp}, 2, 2,
         cmdEnable},
        {"disable", "krlog disable PID|NAME MODULE", "Switches a module (by name or index) of a host off.\n", {kHelp}, 2,
         2, cmdDisable},
        {"tail",
         "krlog tail PID|NAME|--all [-f] [--newest] [-n N] [--level L] [--module M[,M...]] [--grep RE] [--since T] "
         "[--json] [--color=auto|always|never]",
         "Prints the records retained in a host's ring, from the oldest, one per line.\n"
         "  --all             every running host this user may read, in pid order; each line starts\n"
         "                    with the host's pid and executable name. With -f, hosts that start\n"
         "                    later are followed from their oldest record, a host that ends is read\n"
         "                    to its end and let go, and only " + std::string(krsys::helpWords().stopsTail) + " ends the command\n"
         "  --newest          only records logged from now on\n"
         "  -f, --follow      keep printing new records until the host ends (" + std::string(krsys::helpWords().stopsTail) + "\n"
         "                    end it sooner, with status 0)\n"
         "  -n, --lines N     only the last N retained records (that pass the filters), per host\n"
         "  --level L         only records of level L and above (trace ... fatal, warning, 0..255)\n"
         "  --module M,...    only records of these modules (any case; a name means its first 9\n"
         "                    characters)\n"
         "  --grep RE         only records whose text, as printed after \"] \", matches the POSIX\n"
         "                    extended regular expression RE (as grep -E)\n"
         "  --since T         only records from T on: Ns, Nm, Nh, Nd ago; HH:MM[:SS] today;\n"
         "                    YYYY-MM-DD[ HH:MM[:SS]]; in local time\n"
         "  --json            one JSON object per record: pid, exe, time, level, module, file and\n"
         "                    line (when the module records them), text\n"
         "  --color=WHEN      colour by level: auto (when writing to a terminal), always, never\n"
         "Filters combine: a record is printed when it passes every one given.\n"
         "NAME is the file name of a running host's executable; digits are a process id.\n"
         "When the ring overruns the reader, a line on standard error says so.\n",
         {kHelp, {"all", 0, false, false}, {"newest", 0, false, false}, {"follow", 'f', false, false},
          {"lines", 'n', true, false}, {"level", 0, true, false}, {"module", 0, true, false},
          {"grep", 0, true, false}, {"since", 0, true, false}, {"json", 0, false, false}, {"color", 0, true, true}},
         0, 1, cmdTail},
        {"collect",
         "krlog collect [--format json|syslog] [--to DEST] [--level L] [--module M[,M...]] [--grep RE] [--backlog N] "
         "[--state FILE]",
         "Follows every host krlog may read, as 'tail --all -f' does, and forwards each record once, each\n"
         "host's in order, until " + std::string(krsys::helpWords().stopsCollect) + "; then it delivers what it holds for up to 2 s.\n"
         "  --format FORMAT   json (default): one JSON object per record; syslog: RFC 5424,\n"
         "                    <PRI>1 TIME HOST EXE PID MODULE - TEXT, facility user\n"
         "  --to DEST         - (standard output, default); FILE (appended); unix:PATH (a datagram\n"
         "                    per record); udp:HOST:PORT; tcp:HOST:PORT (RFC 6587 octet counting)\n"
         "  --level L         only records of level L and above\n"
         "  --module M,...    only records of these modules\n"
         "  --grep RE         only records whose text matches RE (POSIX extended)\n"
         "  --backlog N       records held while DEST is unreachable (default 10000, 1..1000000);\n"
         "                    what does not fit is counted and reported by a WARN record of module\n"
         "                    collect once DEST takes records again\n"
         "  --state FILE      keep in FILE where each host's records were last handed on, so that\n"
         "                    a collect started again goes on from there (and forwards what hosts\n"
         "                    that ended meanwhile logged) instead of forwarding every ring again\n",
         {kHelp, {"format", 0, true, false}, {"to", 0, true, false}, {"level", 0, true, false},
          {"module", 0, true, false}, {"grep", 0, true, false}, {"backlog", 0, true, false},
          {"state", 0, true, false}},
         0, 0, cmdCollect},
        {"top", "krlog top PID|NAME",
         "A live view of a host in the terminal: its module table with each module's records per\n"
         "second over the last 2 s, and its newest records below, for all modules or the selected one.\n"
         "Keys act on the selected module at once:\n"
         "  j, Down / k, Up   next / previous module; the records follow the selection\n"
         "  a                 records of all modules, or of the selected one\n"
         "  0..5              the module's level: trace, debug, info, warn, error, fatal\n"
         "  e, f, t           switch its enabled, file-and-line or thread-id setting\n"
         "  /                 filter the records by a text (case ignored); Enter applies, an empty\n"
         "                    text removes it, Esc keeps the old one\n"
         "  p                 pause the records (the table goes on); p again shows the newest\n"
         "  q                 quit\n"
         "NAME is the file name of a running host's executable; digits are a process id. The view\n"
         "stays after the host ends, until q.\n",
         {kHelp}, 1, 1, cmdTop},
        {"gc", "krlog gc",
         "Removes the log areas that no running process uses any more, and names each one removed.\n",
         {kHelp}, 0, 0, cmdGc},
        {"config", "krlog config check [FILE] [--exe NAME]",
         "Checks a configuration file as a host reads it: FILE, or without it the file a host would\n"
         "load (the one KRLOG_CONF names, else KRLogConf.ini beside the " + std::string(krsys::helpWords().library) + " this command\n"
         "loads). Names the file, prints each problem on standard error as a host prints it, then\n"
         "the effective settings on standard output, one per line, the appender first.\n"
         "  --exe NAME        for an executable of that base name: its [exeappender] override\n"
         "                    applies; without it the overrides are listed, not applied\n"
         "Exit status: 0 clean, 1 a problem or a file that cannot be read, 2 bad usage.\n",
         {kHelp, {"exe", 0, true, false}}, 1, 2, cmdConfig},
    };
    return all;
}

// Lets a run function find its own entry for usage messages. A name that is not in the table
// yields the first entry, so there is a valid reference to return in any case; the callers here
// pass names that the table holds.
const Command& command(const char* name) {
    for (const Command& c : commands())
        if (std::strcmp(c.name, name) == 0) return c;
    return commands().front();
}

int cmdModules(const ParsedArgs& args) {
    IKRLOGReader* reader = nullptr;
    ProcessInfo info;
    uint32_t pid = 0;
    // Opened as read-only, so the table an ended process left behind can still be shown.
    if (int rc = openHostArg(args.positionals[0], &reader, &info, &pid, command("modules"), true)) return rc;
    // The whole table is read before anything is printed: a table that
    // changed size on the way is reported, not shown in part.
    const bool json = args.has("json");
    std::string table;
    const uint32_t count = moduleCount(reader);
    for (uint32_t i = 0; i < count && !areaFaulted; ++i) {
        ModuleEntry e;
        if (!readEntry(reader, i, &e)) break;
        if (json) {
            // The comma goes before each object except the first. The brackets are added when the
            // finished text is printed, so an empty table gives "[]".
            table += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) +
                     ",\"name\":" + jsonString(boundedName(e.name, sizeof(e.name))) +
                     ",\"level\":" + jsonString(levelLabel(e.level)) + ",\"enabled\":" + (e.enabled ? "true" : "false") +
                     ",\"file_line\":" + (e.fileLine ? "true" : "false") + ",\"thread_id\":" + (e.threadId ? "true" : "false") + "}";
            continue;
        }
        table += moduleTableRow(i, e) + "\n";
    }
    if (areaFaulted) return changedSize(pid);
    if (json) {
        std::printf("[%s]\n", table.c_str());
        return kExitOk;
    }
    std::printf("%s\n", moduleTableHead().c_str());
    std::fputs(table.c_str(), stdout);
    return kExitOk;
}

int cmdLevel(const ParsedArgs& args) {
    const Command& cmd = command("level");
    uint8_t level = 0;
    const std::string& levelText = args.positionals[2];
    // The level is checked before the host is opened, so a mistyped level is a usage error whether
    // or not the host exists.
    switch (parseLevel(levelText, &level)) {
    case LevelParse::Ok: break;
    case LevelParse::Unknown:
        return usageError(cmd, "unknown level '" + escapeForeign(levelText) +
                                   "': use trace, debug, info, warn, error, fatal or 0..255");
    case LevelParse::OutOfRange:
        return usageError(cmd, "level out of range: " + escapeForeign(levelText) + " (a level is 0..255)");
    }
    IKRLOGReader* reader = nullptr;
    ProcessInfo info;
    uint32_t pid = 0;
    if (int rc = openHostArg(args.positionals[0], &reader, &info, &pid, cmd)) return rc;
    const std::string& target = args.positionals[1];
    // "all" means every module unless the host has a module of exactly that name, in which case
    // that one module is meant.
    if (target == "all" && reader->getModuleIndex("all") == KRLOG_NO_MODULE) {
        // The reader's own stores are guarded: false here is a fault.
        if (!reader->setAllModuleLevel(level)) return changedSize(pid);
        const uint32_t count = moduleCount(reader);
        if (areaFaulted) return changedSize(pid);
        std::printf("process %u: all %u modules now at level %s\n", pid, count, levelLabel(level).c_str());
        return kExitOk;
    }
    uint8_t index = 0;
    int rc = kExitOk;
    if (!resolveModule(reader, pid, target, &index, &rc)) return rc;
    // A single byte is written at the field's offset instead of storing a whole entry, which would
    // overwrite the other settings with older values if they changed in the meantime.
    if (!writeEntryByte(reader, index, offsetof(ModuleEntry, level), level)) {
        // A false result has two causes: areaFaulted marks an area that could not be accessed, and
        // without it the change itself was refused.
        if (areaFaulted) return changedSize(pid);
        return failure("the module table of process " + std::to_string(pid) + " refused the change");
    }
    // The name is read back from the table, so the message shows the module that was changed even
    // when it was given by index or in another case.
    const std::string name = escapeForeign(moduleName(reader, index));
    if (areaFaulted) return changedSize(pid);
    std::printf("process %u: module %s now at level %s\n", pid, name.c_str(), levelLabel(level).c_str());
    return kExitOk;
}

// Does the work of both enable and disable, which differ only in the byte written, 1 or 0, and in
// the last word of the message. It takes the same steps as setting the level of one module.
int switchModule(const ParsedArgs& args, const Command& cmd, bool on) {
    IKRLOGReader* reader = nullptr;
    ProcessInfo info;
    uint32_t pid = 0;
    if (int rc = openHostArg(args.positionals[0], &reader, &info, &pid, cmd)) return rc;
    uint8_t index = 0;
    int rc = kExitOk;
    if (!resolveModule(reader, pid, args.positionals[1], &index, &rc)) return rc;
    if (!writeEntryByte(reader, index, offsetof(ModuleEntry, enabled), on ? 1 : 0)) {
        if (areaFaulted) return changedSize(pid);
        return failure("the module table of process " + std::to_string(pid) + " refused the change");
    }
    const std::string name = escapeForeign(moduleName(reader, index));
    if (areaFaulted) return changedSize(pid);
    std::printf("process %u: module %s %s\n", pid, name.c_str(), on ? "enabled" : "disabled");
    return kExitOk;
}

int cmdEnable(const ParsedArgs& args) { return switchModule(args, command("enable"), true); }
int cmdDisable(const ParsedArgs& args) { return switchModule(args, command("disable"), false); }

// A stop request (SIGINT, SIGTERM, Ctrl-C) ends a follower between two
// lines, with exit status 0.
bool stopRequested() { return krsys::stopRequested(); }

// Options are checked before a host is opened, so bad usage is reported without touching any area.
// After that --all goes to the fleet reader and a single host to runTail.
int cmdTail(const ParsedArgs& args) {
    const Command& cmd = command("tail");
    TailOptions options;
    options.newest = args.has("newest");
    options.follow = args.has("follow");
    if (args.has("lines")) {
        unsigned long long n = 0;
        if (!parseUnsigned(args.value("lines"), 1ull << 40, &n))
            return usageError(cmd, "-n needs a number of records, not '" + escapeForeign(args.value("lines")) + "'");
        options.lastLines = static_cast<long long>(n);
    }
    // A negative lastLines stands for "no -n given", so "-n 0" counts as given and also conflicts
    // with --newest.
    if (options.newest && options.lastLines >= 0) return usageError(cmd, "--newest and -n exclude each other");
    bool colour = false;
    if (args.has("color")) {
        const std::string when = args.value("color");
        // "--color" without a value arrives as an empty string and means always. Leaving the
        // option out has the same effect as auto.
        if (when == "always" || when.empty()) colour = true;
        else if (when == "auto") colour = krsys::stdoutIsTerminal();
        else if (when != "never") return usageError(cmd, "--color is auto, always or never, not '" + escapeForeign(when) + "'");
    } else {
        colour = krsys::stdoutIsTerminal();
    }
    // --json takes precedence over colour, so "--json --color=always" still prints plain JSON
    // objects.
    options.style = args.has("json") ? OutputStyle::Json : colour ? OutputStyle::Colour : OutputStyle::Plain;

    const bool all = args.has("all");
    if (all && !args.positionals.empty()) return usageError(cmd, "--all and a PID or NAME exclude each other");
    // The table allows zero positionals for tail because of --all, so a missing host has to be
    // caught here. The access to positionals[0] further down depends on it.
    if (!all && args.positionals.empty()) return usageError(cmd, "missing arguments");
    RecordFilter filter;
    std::string error;
    // The chain stops at the first filter that fails, so error holds the message of that one. The
    // current time is taken once at this point, so the starting point of --since does not move
    // while the log is followed.
    if ((args.has("level") && !filter.setLevel(args.value("level"), &error)) ||
        (args.has("module") && !filter.setModules(args.value("module"), &error)) ||
        (args.has("grep") && !filter.setGrep(args.value("grep"), &error)) ||
        (args.has("since") && !filter.setSince(args.value("since"), time(nullptr), &error)))
        return usageError(cmd, error);
    // Only a pointer is stored. The filter is a local variable, which is enough because both ways
    // of reading finish before this function returns.
    options.filter = &filter;
    // Stop requests are caught only when following, where the loop can ask stopRequested and end
    // with status 0. Without -f the signals keep their usual effect.
    if (options.follow) krsys::catchStopRequests(false);

    if (all) {
        FleetOptions fleet;
        fleet.follow = options.follow;
        fleet.newest = options.newest;
        fleet.lastLines = options.lastLines;
        fleet.filter = &filter;
        return runFleetTail(fleet, options.style, stopRequested);
    }
    IKRLOGReader* reader = nullptr;
    ProcessInfo info;
    if (int rc = openHostArg(args.positionals[0], &reader, &info, &options.pid, cmd, true)) return rc;
    // A host can be attached and still have no ring. Then there are no records to read, and the
    // message says where the output goes instead of printing nothing.
    if (reader->getRingSize() == 0)
        return failure(describe(options.pid, info) + " logs to its console, debug channel or files, not to a ring");
    return runTail(reader, info, options, stopRequested);
}

// Turns the command line into CollectOptions and leaves the work to runCollect. A field is
// overwritten only when its option was given, so the defaults are those of CollectOptions, apart
// from format and destination, which are chosen here.
int cmdCollect(const ParsedArgs& args) {
    const Command& cmd = command("collect");
    CollectOptions options;
    const std::string format = args.has("format") ? args.value("format") : "json";
    if (format == "syslog") options.syslog = true;
    else if (format != "json")
        return usageError(cmd, "--format is json or syslog, not '" + escapeForeign(format) + "'");
    std::string error;
    // The default "-" goes through the same parser as a given destination, so standard output
    // needs no case of its own.
    if (!parseCollectDest(args.has("to") ? args.value("to") : "-", &options.dest, &error)) return usageError(cmd, error);
    if (args.has("backlog")) {
        unsigned long long n = 0;
        // At least one: every record passes through the backlog on its way out.
        if (!parseUnsigned(args.value("backlog"), kMaxBacklog, &n) || n == 0)
            return usageError(cmd, "--backlog needs a number of records 1.." + std::to_string(kMaxBacklog) + ", not '" +
                                       escapeForeign(args.value("backlog")) + "'");
        options.backlog = static_cast<size_t>(n);
    }
    if (args.has("state")) {
        options.stateFile = args.value("state");
        // An empty name, as a script with an unset variable may pass, is refused instead of
        // silently running without a state file.
        if (options.stateFile.empty()) return usageError(cmd, "--state needs a file name");
    }
    RecordFilter filter;
    if (args.has("level") && !filter.setLevel(args.value("level"), &error)) return usageError(cmd, error);
    if (args.has("module") && !filter.setModules(args.value("module"), &error)) return usageError(cmd, error);
    if (args.has("grep") && !filter.setGrep(args.value("grep"), &error)) return usageError(cmd, error);
    // As in cmdTail only a pointer is stored, so filter has to live until runCollect returns.
    options.filter = &filter;
    return runCollect(options);
}

// KRLOG_HAVE_TOP also decides whether the header with runTop is included. Without it the command
// stays in the table and the help, and running it fails with status 1.
int cmdTop(const ParsedArgs& args) {
#ifdef KRLOG_HAVE_TOP
    IKRLOGReader* reader = nullptr;
    ProcessInfo info;
    uint32_t pid = 0;
    // readOnly only decides whether the area of an ended process is accepted; it does not keep the
    // view from changing modules of a live host.
    if (int rc = openHostArg(args.positionals[0], &reader, &info, &pid, command("top"), true)) return rc;
    return runTop(reader, info, pid, describe(pid, info));
#else
    (void)args;
    return failure("top is not available in this build");
#endif
}

// The callback for krlogReclaimAbandonedAreas. The unnamed second parameter is the context
// pointer, for which cmdGc passes null. The path is escaped since file names can hold any
// characters.
void printRemoved(const char* path, void*) { std::printf("removed %s\n", escapeForeign(path).c_str()); }

int cmdGc(const ParsedArgs&) {
    const int removed = krlogReclaimAbandonedAreas(printRemoved, nullptr);
    // Finding nothing is not an error: the status is 0 either way. One area gives "1 abandoned log
    // area removed", two give "2 abandoned log areas removed".
    if (removed <= 0) std::printf("nothing to remove\n");
    else std::printf("%d abandoned log area%s removed\n", removed, removed == 1 ? "" : "s");
    return kExitOk;
}

int cmdConfig(const ParsedArgs& args) {
    const Command& cmd = command("config");
    // "check" is the only subcommand. The table requires at least one positional, so the first one
    // can be read without a test.
    if (args.positionals[0] != "check")
        return usageError(cmd, "unknown config command '" + escapeForeign(args.positionals[0]) + "'");
    const std::string exe = args.value("exe");
    if (args.has("exe") && exe.empty()) return usageError(cmd, "--exe needs an executable name");
    // Null stands for "not given" for both the file and the executable name, which keeps a missing
    // argument apart from an empty one. The pointers lead into args and exe, which outlive the
    // call.
    const std::string* file = args.positionals.size() > 1 ? &args.positionals[1] : nullptr;
    return runConfigCheck(file, args.has("exe") ? &exe : nullptr);
}

// The details bring their own final newline, so the format adds none. A new help text has to end
// with one too.
void printHelp(const Command& cmd) { std::printf("usage: %s\n\n%s", cmd.usage, cmd.details.c_str()); }

} // namespace

int main(int argc, char** argv) {
    // Output into a closed pipe ends the command quietly rather than by signal.
    krsys::ignoreBrokenPipe();
    // The program name is left out, so args[0] is the command and the rest belongs to it.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // Without a command the usage text is an error message: it goes to standard error with
        // status 2, while the same text asked for with --help goes to standard output with status
        // 0.
        std::fprintf(stderr, "krlog: no command given\n%s", kMainUsage);
        return kExitUsage;
    }
    const std::string& first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
        std::printf("%s", kMainUsage);
        return kExitOk;
    }
    if (first == "--version" || first == "-V") {
        std::printf("krlog %s\n", KRLOG_TOOL_VERSION);
        return kExitOk;
    }
    const Command* cmd = nullptr;
    // The name must match in full; abbreviations are not accepted. The pointer stays valid after
    // the loop because it leads into the static table.
    for (const Command& c : commands())
        if (first == c.name) cmd = &c;
    if (cmd == nullptr) {
        std::fprintf(stderr, "krlog: unknown command '%s'\n%s", escapeForeign(first).c_str(), kMainUsage);
        return kExitUsage;
    }
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(std::vector<std::string>(args.begin() + 1, args.end()), cmd->options, &parsed, &error))
        return usageError(*cmd, error);
    // Help comes before the argument counts, so "krlog level --help" works without the three
    // arguments level needs. It comes after parsing, so an unknown option beside --help is still
    // an error.
    if (parsed.has("help")) {
        printHelp(*cmd);
        return kExitOk;
    }
    if (parsed.positionals.size() < cmd->minArgs) return usageError(*cmd, "missing arguments");
    // With more than maxArgs positionals the one at index maxArgs is the first that is too many:
    // "krlog ps x" has a maximum of 0 and reports 'x'.
    if (parsed.positionals.size() > cmd->maxArgs)
        return usageError(*cmd, "unexpected argument '" + escapeForeign(parsed.positionals[cmd->maxArgs]) + "'");
    const int rc = cmd->run(parsed);
    // Pushes out what is still buffered once the command is done. The exit status remains the
    // command's own.
    std::fflush(stdout);
    return rc;
}
