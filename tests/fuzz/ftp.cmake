# The FTP download's readers of outside text: source URLs and the lines of LIST replies.
qmr_fuzzer(fuzz_ftp_url SOURCES fuzz_ftp_url.cpp DEPS qmr-transfer)
qmr_fuzzer(fuzz_ftp_list_line SOURCES fuzz_ftp_list_line.cpp DEPS qmr-transfer)
# The FTP client's readers of server replies: the control connection's replies (one or more
# lines, through a real socket), the PASV address and the MDTM time.
qmr_fuzzer(fuzz_ftp_reply SOURCES fuzz_ftp_reply.cpp DEPS qmr-transfer)
qmr_fuzzer(fuzz_ftp_mdtm SOURCES fuzz_ftp_mdtm.cpp DEPS qmr-transfer)
# The parameter line of a started program.
qmr_fuzzer(fuzz_split_args SOURCES fuzz_split_args.cpp DEPS qmr-transfer)
