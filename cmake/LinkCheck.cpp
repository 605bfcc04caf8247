// The program of every link check (cmake/Ostrel.cmake): it calls nothing;
// the library under check is linked whole, so each of its references must
// be met by the dependencies it declares.
int main() { return 0; }
