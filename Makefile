# The two commands: `make test` and `make run`. Both install what is missing
# first (scripts/setup) and build into build/.
.PHONY: test run bench fuzz

test:
	@scripts/test

run:
	@scripts/run

bench:
	@scripts/bench

fuzz:
	@scripts/fuzz
