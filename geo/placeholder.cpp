namespace geo_placeholder {
int unused = 0;
}
