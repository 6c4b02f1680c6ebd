/*
 * Prepares the environment first, then passes the desktop shell to the start-up.
 */
#include "app/run.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv)
{
    pelmor::shell::prepare_environment();
    return pelmor::run(argc, argv, &pelmor::shell::run_desktop);
}
