namespace update_placeholder {
int unused = 0;
}
