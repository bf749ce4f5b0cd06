/*
 * Hands control to hourglade::run and returns its result as the exit status.
 */
#include "app.h"

int main() { return hourglade::run(); }
