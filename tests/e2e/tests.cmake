# Linux process-level and end-to-end tests.
