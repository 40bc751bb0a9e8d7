// An unused variable on purpose: compiled with the project's flags it must
// stop the build, or a warning would pass unseen.
int main()
{
    int unused = 0; // cppcheck-suppress unreadVariable
    return 0;
}
