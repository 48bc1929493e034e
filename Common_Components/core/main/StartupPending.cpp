// start-up sequence
