// Access control area.
