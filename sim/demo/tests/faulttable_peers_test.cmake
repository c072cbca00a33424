# The flood and descriptor-limit rows load the programs on purpose and measure
# how the 8 ms exchange, the sensor stream and a front-end fare meanwhile:
# this program runs alone, so that what other tests load the machine with
# does not count as the flood's doing.
set(faulttable_run_serial TRUE)
