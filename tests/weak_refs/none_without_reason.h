// A hook nothing defines, kept without saying why (emergency_sync was one:
// the forced power-off skipped its sync and nothing noticed).
// Provided by: none
__weak void emergency_sync();
