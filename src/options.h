// Command line, version banner and process-wide settings.
#pragma once

extern int network_flag;
extern char version[200];

int parse_cmdline_args(int argc, char **argv);
char *get_version();
void print_version();
