# Digests of trained weights (tools/digests): the core alone, without Python, built with GCC and
# with clang and run on every CPU path this machine has, and cross-built for ARM64 and run under
# qemu. Every run must print tools/digests/expected.txt exactly. The compilers and qemu are
# installed with apt-get when missing (as root). Not part of `make test`.

DIGEST_GCC ?= g++
DIGEST_CLANG ?= clang++
DIGEST_ARM64 ?= aarch64-linux-gnu-g++
DIGEST_QEMU ?= qemu-aarch64-static
# The core's sources as CMakeLists.txt lists them, with the flags its Release build gives them.
DIGEST_SOURCES := $(shell sed -n '/^add_library(corvalith_core/,/^)/p' CMakeLists.txt | grep -o 'src/[^ ]*\.cpp') \
	tools/digests/digests.cpp
DIGEST_HEADERS := $(shell find src -name '*.h')
DIGEST_FLAGS := -std=c++17 -O3 -DNDEBUG -fno-fast-math -ffp-contract=off -Wall -Wextra -Werror -Isrc
DIGEST_DIR := build/digests

.PHONY: digests digest-tools

digest-tools:
	@missing=""; \
	command -v $(DIGEST_CLANG) >/dev/null || missing="$$missing clang"; \
	command -v $(DIGEST_ARM64) >/dev/null || missing="$$missing g++-aarch64-linux-gnu"; \
	command -v $(DIGEST_QEMU) >/dev/null || missing="$$missing qemu-user-static"; \
	if [ -n "$$missing" ]; then \
		{ [ "$$(id -u)" = 0 ] && apt-get update -q >/dev/null && \
			DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing >/dev/null; } || \
		{ echo "make digests needs:$$missing (apt-get install$$missing)" >&2; exit 1; }; \
	fi

# One build per compiler: $(1) its name, $(2) the compiler, $(3) link flags. The update rules'
# unit gets -fno-math-errno, as in CMakeLists.txt.
define digest_build
$(DIGEST_DIR)/$(1)/%.o: %.cpp $(DIGEST_HEADERS) | digest-tools
	@mkdir -p $$(@D)
	$(2) $(DIGEST_FLAGS) $$(if $$(filter src/optim/rule_kernels.cpp,$$<),-fno-math-errno) -c $$< -o $$@
$(DIGEST_DIR)/$(1)/digests: $(patsubst %.cpp,$(DIGEST_DIR)/$(1)/%.o,$(DIGEST_SOURCES))
	$(2) $$^ -o $$@ $(3)
endef
$(eval $(call digest_build,gcc,$(DIGEST_GCC),))
$(eval $(call digest_build,clang,$(DIGEST_CLANG),))
# Static, so that qemu needs no ARM64 libraries at run time.
$(eval $(call digest_build,arm64,$(DIGEST_ARM64),-static))

digests: $(DIGEST_DIR)/gcc/digests $(DIGEST_DIR)/clang/digests $(DIGEST_DIR)/arm64/digests
	@QEMU=$(DIGEST_QEMU) tools/digests/check.sh $(DIGEST_DIR) tools/digests/expected.txt
