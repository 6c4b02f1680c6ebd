#include "lib.hpp"

int main(int argc, char** argv)
{
    return pelmor::run(argc, argv);
}
