/*
 * Hands the command line, less the program name, to RunTool.
 */
#include "tool.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return cbsim::RunTool(arguments, std::cout, std::cerr);
}
