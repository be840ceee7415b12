# The FTP download's readers of outside text: source URLs and the lines of LIST replies.
qmr_fuzzer(fuzz_ftp_url SOURCES fuzz_ftp_url.cpp DEPS qmr-transfer)
qmr_fuzzer(fuzz_ftp_list_line SOURCES fuzz_ftp_list_line.cpp DEPS qmr-transfer)
