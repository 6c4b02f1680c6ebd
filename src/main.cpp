#include "app/run.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv)
{
    return pelmor::run(argc, argv, &pelmor::shell::run_desktop);
}
