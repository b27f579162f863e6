// The program of a subsystem's link check: the library is linked whole, so
// every call it makes must be met by the libraries it declares.
int main() { return 0; }
