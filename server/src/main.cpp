/*
 * Entry point of the server program: it parses the command line, then either prints usage, adds
 * one user whose password is read from standard input, or runs the server until SIGINT or SIGTERM.
 * Usage errors print the usage text and exit with 2; refusals and other exceptions exit with 1.
 */
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "crypto.h"
#include "demo.h"
#include "options.h"
#include "server.h"
#include "store.h"

namespace {

using namespace tolvane;

// Reads the password from standard input without echo when it is a terminal.
std::string readPassword() {
    termios saved{};
    // When standard input is not a terminal, such as a pipe or a file, no prompt is printed and
    // echo is left alone, so a script can pipe the password in.
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::cerr << "Password: " << std::flush;
        termios quiet = saved;
        // Only echo is switched off; canonical mode stays on, so getline still reads one whole
        // line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << '\n';
    }
    // Strips the carriage return left by input with Windows line endings.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

int addUser(const UserAddOptions& options) {
    Store store(options.dbPath);
    const auto password = readPassword();
    // size() counts bytes, so the minimum is 8 bytes rather than 8 characters.
    if (password.size() < 8) {
        std::cerr << "tolvane-server: the password must have at least 8 characters\n";
        return 1;
    }
    try {
        const auto id = store.addUser(options.username, options.displayName, options.phone,
                                      crypto::hashPassword(password));
        std::cout << "Created user " << options.username << " (id " << id << ")\n";
    } catch (const DuplicateError&) {
        std::cerr << "tolvane-server: a user with this username or phone number already exists\n";
        return 1;
    }
    return 0;
}

int serve(const ServerOptions& options) {
    // Blocked before any thread starts, so that only the waiter below receives them and stop()
    // never runs inside a signal handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Server server(options);
    if (options.demo) {
        const auto created = seedDemoUsers(server.store());
        if (!created.empty()) {
            std::cout << "Demo users created. Their passwords are shown only this once:\n";
            for (const auto& user : created)
                std::cout << "  " << user.username << "  " << user.password << "  (" << user.phone << ")\n";
        }
    }
    const auto scheme = options.tlsCert ? "https" : "http";
    std::cout << "tolvane-server listening on " << scheme << "://" << options.host << ":" << server.port()
              << std::endl;

    // sigwait takes one of the blocked signals. Capturing server by reference holds because the
    // thread is joined before serve returns.
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    });
    server.run();
    // run() only returns after stop(), which the waiter called.
    waiter.join();
    std::cout << "tolvane-server stopped" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        crypto::initCrypto();
        const auto command = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        switch (command.kind) {
        case Command::Kind::help:
            std::cout << usageText();
            return 0;
        case Command::Kind::userAdd:
            return addUser(command.userAdd);
        case Command::Kind::serve:
            return serve(command.serve);
        }
    } catch (const UsageError& e) {
        std::cerr << "tolvane-server: " << e.what() << "\n\n" << usageText();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tolvane-server: " << e.what() << '\n';
        return 1;
    }
    // Reached only if command.kind holds a value outside the three listed cases.
    return 0;
}
