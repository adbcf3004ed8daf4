// quenvik-ai: runs one prompt through a model on this computer and prints the answer, or
// with --check reports whether it can.
//
// The prompt comes with --prompt on the command line (for a person running the helper by
// hand) or, with --prompt-file, from a file or, for "-", from standard input: the desktop
// program uses standard input, because a command line is readable by every user of the
// computer and limited in length.
//
// Output of a generation, for a person at a terminal: "CHUNK:" and the whole answer so far,
// for every step, flushed at once; then a line feed, "RESULT:", the answer and a line feed.
// With --framed (what the desktop program uses), length-prefixed frames instead
// (net/frames.h): one text frame per piece of new text, flushed at once, then a result
// frame with the whole answer, or an error frame. Exit status 0 on success, 1 for a usage
// error, 2 when the model fails (one line on standard error says why, in either output).
//
// --model picks the model (else QUENVIK_LOCAL_MODEL, else the server's first);
// --list-models prints {"base", "models"} of the server the helper would use.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "local_model.h"
#include "net/frames.h"

namespace {

void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int run_check() {
    const std::string version = qv::helper::os_version();
    auto server = qv::helper::find_server(qv::helper::server_candidates());
    std::optional<std::string> reason;
    bool available = false;
    if (!server) {
        reason = server.error();
        if (!reason->empty()) (*reason)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*reason)[0])));
    } else if (server->models.empty()) {
        reason = "The local model server at " + server->base + " has no model loaded";
    } else {
        available = true;
    }
    write_out(qv::helper::check_report(available, version, reason));
    std::fflush(stdout);
    return 0;
}

int run_list_models() {
    auto server = qv::helper::find_server(qv::helper::server_candidates());
    if (!server) {
        std::fprintf(stderr, "Error: %s\n", server.error().c_str());
        return 2;
    }
    write_out(qv::helper::models_report(*server));
    std::fflush(stdout);
    return 0;
}

// A model failure: one line on standard error and, in framed mode, an error frame.
int fail_generation(const qv::helper::Args& args, const std::string& text) {
    if (args.framed) write_out(qv::net::encode_frame(qv::net::FrameKind::Error, text));
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return 2;
}

int run_generation(qv::helper::Args args) {
    if (args.promptFile) {
        auto prompt = qv::helper::read_prompt_file(*args.promptFile);
        if (!prompt) {
            std::fprintf(stderr, "Error: --prompt-file: %s\n", prompt.error().c_str());
            return 1;
        }
        args.prompt = std::move(*prompt);
    }
    if (args.prompt.empty()) {
        std::fputs("Error: --prompt required\n", stderr);
        return 1;
    }
    auto server = qv::helper::find_server(qv::helper::server_candidates());
    if (!server) return fail_generation(args, server.error());
    std::optional<std::string> chosen = args.model;
    if (const char* named = std::getenv("QUENVIK_LOCAL_MODEL"); !chosen && named && *named) chosen = named;
    auto model = qv::helper::pick_model(*server, chosen);
    if (!model) return fail_generation(args, model.error());
    std::string so_far;
    auto answer = qv::helper::generate(*server, *model, args.system, args.prompt,
                                       [&](const std::string& piece) {
                                           if (args.framed) {
                                               write_out(qv::net::encode_frame(qv::net::FrameKind::Text, piece));
                                           } else {
                                               so_far += piece;
                                               write_out("CHUNK:" + so_far);
                                           }
                                           std::fflush(stdout);
                                       });
    if (!answer) return fail_generation(args, answer.error());
    if (args.framed) write_out(qv::net::encode_frame(qv::net::FrameKind::Result, *answer));
    else write_out("\nRESULT:" + *answer + "\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto args = qv::helper::parse_args(arguments);
    if (args.check) return run_check();
    if (args.listModels) return run_list_models();
    return run_generation(args);
}
