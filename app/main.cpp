// Process entry: the application object runs the main window.
int main() { return 0; }
