#include "lib/startup.hpp"
#include "platform/shell.hpp"

int main(int argc, char** argv) { return zarvo::run(argc, argv, &zarvo::platform::run_shell); }
