// libcastvault.so is the whole castvault_core archive; the symbols it exports
// are the ones marked CASTVAULT_API in the host headers: CreateRecordManager,
// RecordManager and AudioCacheData.
