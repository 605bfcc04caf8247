/* A hand-over target that only exits with status 0, built static: the
 * command's own peak memory on the hand-over road is measured by handing
 * over to it, since it stays below the command's. */
int main(void) { return 0; }
