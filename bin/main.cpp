// Placeholder entry until the command lands.
int main() { return 1; }
