/*
 * Declares just enough of the ONNX Runtime C API to drive the library through pointers: opaque
 * handle types, int-sized enums, the OrtApi table of function pointers and the OrtApiBase that
 * hands it out. The library's OrtGetApiBase gives an OrtApiBase, whose GetApi(kOrtApiVersion)
 * returns the runtime's own OrtApi, and every call then goes through one of its pointers. Handles
 * created through these entries are freed through the matching Release entries, which the owners
 * in onnxruntime.h call. The static_asserts at the end pin the slots, so that a misplaced, missing
 * or extra entry fails the build instead of calling the wrong function.
 */
#pragma once

// The part of ONNX Runtime's C API that the PP-OCR engine uses, declared here
// because no Debian package ships the runtime's header. The library is opened
// at run time and reached through OrtGetApiBase(); its API is a table of
// function pointers that only ever grows at the end, so a table declared up
// to the last entry we use, in the runtime's order, stays valid for every
// later release. Each entry matches the runtime's own declaration exactly,
// also those we never call, which only hold their place.

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles: they are only ever held by pointer, so their size and layout stay with the
// runtime and no code here can copy or inspect them.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtCustomOpDomain;
struct OrtCustomOp;
struct OrtAllocator;
struct OrtKernelInfo;
struct OrtKernelContext;
struct OrtMapTypeInfo;
struct OrtSequenceTypeInfo;
struct OrtModelMetadata;
struct OrtThreadingOptions;
struct OrtIoBinding;
struct OrtArenaCfg;

// The runtime's enumerations are C enums, so int-sized; only the values we
// use are named.

enum ONNXTensorElementDataType : int {
  // These values come from position (0 and 1), so FLOAT must stay second; putting another name
  // between them would change the value sent to the runtime.
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
};
// ONNX_TYPE_TENSOR is 1 by position, the value GetOnnxTypeFromTypeInfo and GetValueType report for
// a tensor.
enum ONNXType : int { ONNX_TYPE_UNKNOWN, ONNX_TYPE_TENSOR };
// Severities run 0 to 4 by position, so this order must stay as it is.
enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE,
  ORT_LOGGING_LEVEL_INFO,
  ORT_LOGGING_LEVEL_WARNING,
  ORT_LOGGING_LEVEL_ERROR,
  ORT_LOGGING_LEVEL_FATAL,
};
// Only success (0) is named; GetErrorCode reports other codes as unnamed values.
enum OrtErrorCode : int { ORT_OK };
// Values are explicit because ORT_ENABLE_ALL is 99, not 3, so it cannot follow from position.
enum GraphOptimizationLevel : int {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_ALL = 99
};
enum ExecutionMode : int { ORT_SEQUENTIAL = 0, ORT_PARALLEL = 1 };
// The values are explicit; -1 marks an invalid allocator.
enum OrtAllocatorType : int { OrtInvalidAllocator = -1, OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
// The negative values name CPU memory that is visible to a device's inputs or outputs; 0 is the
// device's own memory.
enum OrtMemType : int { OrtMemTypeCPUInput = -2, OrtMemTypeCPUOutput = -1, OrtMemTypeDefault = 0 };
// Only the C projection is named, the one SetLanguageProjection would report.
enum OrtLanguageProjection : int { ORT_PROJECTION_C = 0 };

// ORTCHAR_T: the runtime's paths are UTF-16 on Windows. Only held places
// here: models are handed over as bytes.
#ifdef _WIN32
using OrtPathChar = wchar_t;
#else
using OrtPathChar = char;
#endif

using OrtLoggingFunction = void (*)(void* param, OrtLoggingLevel severity, const char* category,
                                    const char* logid, const char* code_location, const char* message);

// The table as of API version 6 (ONNX Runtime 1.6), through its 152nd entry
// (CreateEnvWithCustomLoggerAndGlobalThreadPools): the 102 entries of
// version 1, those of versions 2 to 5, and the first two of version 6.
struct OrtApi {
  // Slots 0 to 2. Each entry is one function pointer wide, whatever its signature, which is what
  // the offset checks below count on.
  OrtStatus* (*CreateStatus)(OrtErrorCode code, const char* msg) noexcept;
  OrtErrorCode (*GetErrorCode)(const OrtStatus* status) noexcept;
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;

  // Slot 3. The plain environment has per-session thread pools; the global-pool forms come in
  // versions 3 and 6.
  OrtStatus* (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out) noexcept;
  OrtStatus* (*CreateEnvWithCustomLogger)(OrtLoggingFunction logging_function, void* logger_param,
                                          OrtLoggingLevel log_severity_level, const char* logid,
                                          OrtEnv** out) noexcept;
  // Telemetry switches only hold their slots (5 and 6).
  OrtStatus* (*EnableTelemetryEvents)(const OrtEnv* env) noexcept;
  OrtStatus* (*DisableTelemetryEvents)(const OrtEnv* env) noexcept;

  // Its path type changes width per platform, but the entry is still one pointer wide, so the
  // table's layout is the same everywhere.
  OrtStatus* (*CreateSession)(const OrtEnv* env, const OrtPathChar* model_path, const OrtSessionOptions* options,
                              OrtSession** out) noexcept;
  // Takes the model's bytes and their length, the form that avoids passing any path to the
  // runtime.
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data,
                                       std::size_t model_data_length, const OrtSessionOptions* options,
                                       OrtSession** out) noexcept;
  // Slot 9. input_names and inputs are parallel arrays of input_len entries. The runtime fills
  // outputs, one per output name; each value it creates belongs to the caller until ReleaseValue.
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                    std::size_t output_names_len, OrtValue** outputs) noexcept;

  // Creates the options a session is built from; they are freed with ReleaseSessionOptions, which
  // OrtSessionOptionsPtr calls.
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options) noexcept;
  OrtStatus* (*SetOptimizedModelFilePath)(OrtSessionOptions* options,
                                          const OrtPathChar* optimized_model_filepath) noexcept;
  OrtStatus* (*CloneSessionOptions)(const OrtSessionOptions* in_options,
                                    OrtSessionOptions** out_options) noexcept;
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode execution_mode) noexcept;
  OrtStatus* (*EnableProfiling)(OrtSessionOptions* options, const OrtPathChar* profile_file_prefix) noexcept;
  OrtStatus* (*DisableProfiling)(OrtSessionOptions* options) noexcept;
  // The pair that turns on or off the per-shape memory planning that SessionMemory::memory_pattern
  // describes.
  OrtStatus* (*EnableMemPattern)(OrtSessionOptions* options) noexcept;
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options) noexcept;
  // Turns the CPU arena, the block that planned buffers stay in between runs, on or off.
  OrtStatus* (*EnableCpuMemArena)(OrtSessionOptions* options) noexcept;
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options) noexcept;
  OrtStatus* (*SetSessionLogId)(OrtSessionOptions* options, const char* logid) noexcept;
  OrtStatus* (*SetSessionLogVerbosityLevel)(OrtSessionOptions* options,
                                            int session_log_verbosity_level) noexcept;
  OrtStatus* (*SetSessionLogSeverityLevel)(OrtSessionOptions* options,
                                           int session_log_severity_level) noexcept;
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options,
                                                 GraphOptimizationLevel graph_optimization_level) noexcept;
  // Per-session thread counts. They do not apply when a session uses the environment's global pool
  // (see DisablePerSessionThreads).
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads) noexcept;
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int inter_op_num_threads) noexcept;

  OrtStatus* (*CreateCustomOpDomain)(const char* domain, OrtCustomOpDomain** out) noexcept;
  OrtStatus* (*CustomOpDomain_Add)(OrtCustomOpDomain* custom_op_domain, const OrtCustomOp* op) noexcept;
  OrtStatus* (*AddCustomOpDomain)(OrtSessionOptions* options, OrtCustomOpDomain* custom_op_domain) noexcept;
  OrtStatus* (*RegisterCustomOpsLibrary)(OrtSessionOptions* options, const char* library_path,
                                         void** library_handle) noexcept;

  // Counts of the model's inputs and outputs, each indexed from 0 in the calls below.
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out) noexcept;
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out) noexcept;
  OrtStatus* (*SessionGetOverridableInitializerCount)(const OrtSession* session, std::size_t* out) noexcept;
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index,
                                        OrtTypeInfo** type_info) noexcept;
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, std::size_t index,
                                         OrtTypeInfo** type_info) noexcept;
  OrtStatus* (*SessionGetOverridableInitializerTypeInfo)(const OrtSession* session, std::size_t index,
                                                         OrtTypeInfo** type_info) noexcept;
  // The name is allocated through `allocator`, and the caller gives it back with AllocatorFree on
  // that same allocator.
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                    char** value) noexcept;
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                     char** value) noexcept;
  OrtStatus* (*SessionGetOverridableInitializerName)(const OrtSession* session, std::size_t index,
                                                     OrtAllocator* allocator, char** value) noexcept;

  // Run options are optional; Run accepts null for default options.
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out) noexcept;
  OrtStatus* (*RunOptionsSetRunLogVerbosityLevel)(OrtRunOptions* options, int log_verbosity_level) noexcept;
  OrtStatus* (*RunOptionsSetRunLogSeverityLevel)(OrtRunOptions* options, int log_severity_level) noexcept;
  OrtStatus* (*RunOptionsSetRunTag)(OrtRunOptions* options, const char* run_tag) noexcept;
  OrtStatus* (*RunOptionsGetRunLogVerbosityLevel)(const OrtRunOptions* options,
                                                  int* log_verbosity_level) noexcept;
  OrtStatus* (*RunOptionsGetRunLogSeverityLevel)(const OrtRunOptions* options,
                                                 int* log_severity_level) noexcept;
  OrtStatus* (*RunOptionsGetRunTag)(const OrtRunOptions* options, const char** run_tag) noexcept;
  OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions* options) noexcept;
  OrtStatus* (*RunOptionsUnsetTerminate)(OrtRunOptions* options) noexcept;

  // Allocates the tensor's storage itself, unlike the next entry.
  OrtStatus* (*CreateTensorAsOrtValue)(OrtAllocator* allocator, const std::int64_t* shape,
                                       std::size_t shape_len, ONNXTensorElementDataType type,
                                       OrtValue** out) noexcept;
  // Slot 49. It wraps the caller's buffer without copying, so the buffer must outlive the value.
  // p_data_len counts bytes: floats of shape {1,3,48,320} give 46080 values, 184320 bytes.
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data,
                                               std::size_t p_data_len, const std::int64_t* shape,
                                               std::size_t shape_len, ONNXTensorElementDataType type,
                                               OrtValue** out) noexcept;
  // Writes nonzero to out when the value is a tensor.
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out) noexcept;
  // Points into the value's own storage, valid only until ReleaseValue; hence OutputTensor keeps
  // value_ next to its values_ span.
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;
  OrtStatus* (*FillStringTensor)(OrtValue* value, const char* const* s, std::size_t s_len) noexcept;
  OrtStatus* (*GetStringTensorDataLength)(const OrtValue* value, std::size_t* len) noexcept;
  OrtStatus* (*GetStringTensorContent)(const OrtValue* value, void* s, std::size_t s_len,
                                       std::size_t* offsets, std::size_t offsets_len) noexcept;

  // The tensor info it gives is borrowed from type_info and goes with ReleaseTypeInfo; it is never
  // released on its own.
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                         const OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, ONNXType* out) noexcept;

  OrtStatus* (*CreateTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtStatus* (*SetTensorElementType)(OrtTensorTypeAndShapeInfo* info,
                                     ONNXTensorElementDataType type) noexcept;
  OrtStatus* (*SetDimensions)(OrtTensorTypeAndShapeInfo* info, const std::int64_t* dim_values,
                              std::size_t dim_count) noexcept;
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                     ONNXTensorElementDataType* out) noexcept;
  // Ask for the count first, then GetDimensions into a buffer of that many int64 values; a
  // dimension the model leaves free reads as -1.
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) noexcept;
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dim_values,
                              std::size_t dim_values_length) noexcept;
  OrtStatus* (*GetSymbolicDimensions)(const OrtTensorTypeAndShapeInfo* info, const char* dim_params[],
                                      std::size_t dim_params_length) noexcept;
  // The product of the dimensions: {1,1,640,480} gives 307200 elements.
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) noexcept;

  // Unlike the cast above, this info is the caller's own, freed with ReleaseTensorTypeAndShapeInfo
  // as OrtShapeInfoPtr does.
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtStatus* (*GetTypeInfo)(const OrtValue* value, OrtTypeInfo** out) noexcept;
  OrtStatus* (*GetValueType)(const OrtValue* value, ONNXType* out) noexcept;

  // Describes where a tensor's memory lives; a CPU description is what
  // CreateTensorWithDataAsOrtValue takes as `info`.
  OrtStatus* (*CreateMemoryInfo)(const char* name, OrtAllocatorType type, int id, OrtMemType mem_type,
                                 OrtMemoryInfo** out) noexcept;
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out) noexcept;
  OrtStatus* (*CompareMemoryInfo)(const OrtMemoryInfo* info1, const OrtMemoryInfo* info2, int* out) noexcept;
  OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo* ptr, const char** out) noexcept;
  OrtStatus* (*MemoryInfoGetId)(const OrtMemoryInfo* ptr, int* out) noexcept;
  OrtStatus* (*MemoryInfoGetMemType)(const OrtMemoryInfo* ptr, OrtMemType* out) noexcept;
  OrtStatus* (*MemoryInfoGetType)(const OrtMemoryInfo* ptr, OrtAllocatorType* out) noexcept;

  OrtStatus* (*AllocatorAlloc)(OrtAllocator* ort_allocator, std::size_t size, void** out) noexcept;
  OrtStatus* (*AllocatorFree)(OrtAllocator* ort_allocator, void* p) noexcept;
  OrtStatus* (*AllocatorGetInfo)(const OrtAllocator* ort_allocator, const OrtMemoryInfo** out) noexcept;
  // The default allocator belongs to the runtime and has no Release entry of its own.
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;

  OrtStatus* (*AddFreeDimensionOverride)(OrtSessionOptions* options, const char* dim_denotation,
                                         std::int64_t dim_value) noexcept;

  // Entries for sequences, maps and opaque values only hold their places.
  OrtStatus* (*GetValue)(const OrtValue* value, int index, OrtAllocator* allocator, OrtValue** out) noexcept;
  OrtStatus* (*GetValueCount)(const OrtValue* value, std::size_t* out) noexcept;
  OrtStatus* (*CreateValue)(const OrtValue* const* in, std::size_t num_values, ONNXType value_type,
                            OrtValue** out) noexcept;
  OrtStatus* (*CreateOpaqueValue)(const char* domain_name, const char* type_name, const void* data_container,
                                  std::size_t data_container_size, OrtValue** out) noexcept;
  OrtStatus* (*GetOpaqueValue)(const char* domain_name, const char* type_name, const OrtValue* in,
                               void* data_container, std::size_t data_container_size) noexcept;

  // Custom-operator kernel entries only hold their places (slots 84 to 91).
  OrtStatus* (*KernelInfoGetAttribute_float)(const OrtKernelInfo* info, const char* name,
                                             float* out) noexcept;
  OrtStatus* (*KernelInfoGetAttribute_int64)(const OrtKernelInfo* info, const char* name,
                                             std::int64_t* out) noexcept;
  OrtStatus* (*KernelInfoGetAttribute_string)(const OrtKernelInfo* info, const char* name, char* out,
                                              std::size_t* size) noexcept;
  OrtStatus* (*KernelContext_GetInputCount)(const OrtKernelContext* context, std::size_t* out) noexcept;
  OrtStatus* (*KernelContext_GetOutputCount)(const OrtKernelContext* context, std::size_t* out) noexcept;
  OrtStatus* (*KernelContext_GetInput)(const OrtKernelContext* context, std::size_t index,
                                       const OrtValue** out) noexcept;
  OrtStatus* (*KernelContext_GetOutput)(OrtKernelContext* context, std::size_t index,
                                        const std::int64_t* dim_values, std::size_t dim_count,
                                        OrtValue** out) noexcept;

  // Slot 92. These Release entries are what OrtReleaser calls through a pointer to member;
  // unique_ptr never calls its deleter on null.
  void (*ReleaseEnv)(OrtEnv* input) noexcept;
  // Every non-null status that an entry returns must be released; a null status means success and
  // needs nothing.
  void (*ReleaseStatus)(OrtStatus* input) noexcept;
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* input) noexcept;
  void (*ReleaseSession)(OrtSession* input) noexcept;
  void (*ReleaseValue)(OrtValue* input) noexcept;
  void (*ReleaseRunOptions)(OrtRunOptions* input) noexcept;
  void (*ReleaseTypeInfo)(OrtTypeInfo* input) noexcept;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input) noexcept;
  void (*ReleaseSessionOptions)(OrtSessionOptions* input) noexcept;
  // Slot 101, the last of version 1's 102 entries.
  void (*ReleaseCustomOpDomain)(OrtCustomOpDomain* input) noexcept;

  // Version 2.
  OrtStatus* (*GetDenotationFromTypeInfo)(const OrtTypeInfo* type_info, const char** const denotation,
                                          std::size_t* len) noexcept;
  // Version 2 adds type casts for maps and sequences, profiling and model metadata, none of which
  // is called here.
  OrtStatus* (*CastTypeInfoToMapTypeInfo)(const OrtTypeInfo* type_info, const OrtMapTypeInfo** out) noexcept;
  OrtStatus* (*CastTypeInfoToSequenceTypeInfo)(const OrtTypeInfo* type_info,
                                               const OrtSequenceTypeInfo** out) noexcept;
  OrtStatus* (*GetMapKeyType)(const OrtMapTypeInfo* map_type_info, ONNXTensorElementDataType* out) noexcept;
  OrtStatus* (*GetMapValueType)(const OrtMapTypeInfo* map_type_info, OrtTypeInfo** type_info) noexcept;
  OrtStatus* (*GetSequenceElementType)(const OrtSequenceTypeInfo* sequence_type_info,
                                       OrtTypeInfo** type_info) noexcept;
  // Release entries can appear in any later version, each added at the end of its version's block.
  void (*ReleaseMapTypeInfo)(OrtMapTypeInfo* input) noexcept;
  void (*ReleaseSequenceTypeInfo)(OrtSequenceTypeInfo* input) noexcept;
  OrtStatus* (*SessionEndProfiling)(OrtSession* session, OrtAllocator* allocator, char** out) noexcept;
  // Metadata is freed with ReleaseModelMetadata, and the strings it gives through an allocator
  // with AllocatorFree.
  OrtStatus* (*SessionGetModelMetadata)(const OrtSession* session, OrtModelMetadata** out) noexcept;
  OrtStatus* (*ModelMetadataGetProducerName)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator,
                                             char** value) noexcept;
  OrtStatus* (*ModelMetadataGetGraphName)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator,
                                          char** value) noexcept;
  OrtStatus* (*ModelMetadataGetDomain)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator,
                                       char** value) noexcept;
  OrtStatus* (*ModelMetadataGetDescription)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator,
                                            char** value) noexcept;
  OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata* model_metadata,
                                                     OrtAllocator* allocator, const char* key,
                                                     char** value) noexcept;
  OrtStatus* (*ModelMetadataGetVersion)(const OrtModelMetadata* model_metadata, std::int64_t* value) noexcept;
  void (*ReleaseModelMetadata)(OrtModelMetadata* input) noexcept;

  // Version 3.
  OrtStatus* (*CreateEnvWithGlobalThreadPools)(OrtLoggingLevel log_severity_level, const char* logid,
                                               const OrtThreadingOptions* tp_options, OrtEnv** out) noexcept;
  // A session calls this to run on the environment's global pool instead of making threads of its
  // own; without it, each session would start its own pool.
  OrtStatus* (*DisablePerSessionThreads)(OrtSessionOptions* options) noexcept;
  // Global pool options, freed with ReleaseThreadingOptions as OrtThreadingOptionsPtr does.
  OrtStatus* (*CreateThreadingOptions)(OrtThreadingOptions** out) noexcept;
  void (*ReleaseThreadingOptions)(OrtThreadingOptions* input) noexcept;
  OrtStatus* (*ModelMetadataGetCustomMetadataMapKeys)(const OrtModelMetadata* model_metadata,
                                                      OrtAllocator* allocator, char*** keys,
                                                      std::int64_t* num_keys) noexcept;
  // Fixes a free input dimension, named by the model, to a value before the session is built.
  OrtStatus* (*AddFreeDimensionOverrideByName)(OrtSessionOptions* options, const char* dim_name,
                                               std::int64_t dim_value) noexcept;

  // Version 4.
  OrtStatus* (*GetAvailableProviders)(char*** out_ptr, int* provider_length) noexcept;
  // Unlike the other Release entries it returns a status, so it does not fit OrtReleaser, which
  // needs a function returning void.
  OrtStatus* (*ReleaseAvailableProviders)(char** ptr, int providers_length) noexcept;

  // Version 5.
  OrtStatus* (*GetStringTensorElementLength)(const OrtValue* value, std::size_t index, std::size_t* out) noexcept;
  OrtStatus* (*GetStringTensorElement)(const OrtValue* value, std::size_t s_len, std::size_t index,
                                       void* s) noexcept;
  OrtStatus* (*FillStringTensorElement)(OrtValue* value, const char* s, std::size_t index) noexcept;
  // Slot 130. Sets a session option by key and value, both as strings.
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* config_key,
                                      const char* config_value) noexcept;
  // Session-specific allocators and I/O bindings only hold their places up to TensorAt.
  OrtStatus* (*CreateAllocator)(const OrtSession* session, const OrtMemoryInfo* mem_info,
                                OrtAllocator** out) noexcept;
  void (*ReleaseAllocator)(OrtAllocator* input) noexcept;
  OrtStatus* (*RunWithBinding)(OrtSession* session, const OrtRunOptions* run_options,
                               const OrtIoBinding* binding_ptr) noexcept;
  OrtStatus* (*CreateIoBinding)(OrtSession* session, OrtIoBinding** out) noexcept;
  void (*ReleaseIoBinding)(OrtIoBinding* input) noexcept;
  OrtStatus* (*BindInput)(OrtIoBinding* binding_ptr, const char* name, const OrtValue* val_ptr) noexcept;
  OrtStatus* (*BindOutput)(OrtIoBinding* binding_ptr, const char* name, const OrtValue* val_ptr) noexcept;
  OrtStatus* (*BindOutputToDevice)(OrtIoBinding* binding_ptr, const char* name,
                                   const OrtMemoryInfo* mem_info_ptr) noexcept;
  OrtStatus* (*GetBoundOutputNames)(const OrtIoBinding* binding_ptr, OrtAllocator* allocator, char** buffer,
                                    std::size_t** lengths, std::size_t* count) noexcept;
  OrtStatus* (*GetBoundOutputValues)(const OrtIoBinding* binding_ptr, OrtAllocator* allocator,
                                     OrtValue*** output, std::size_t* output_count) noexcept;
  // These clear the binding and return no status.
  void (*ClearBoundInputs)(OrtIoBinding* binding_ptr) noexcept;
  void (*ClearBoundOutputs)(OrtIoBinding* binding_ptr) noexcept;
  OrtStatus* (*TensorAt)(OrtValue* value, const std::int64_t* location_values, std::size_t location_values_count,
                         void** out) noexcept;
  // Registers an allocator shared by the environment's sessions.
  OrtStatus* (*CreateAndRegisterAllocator)(OrtEnv* env, const OrtMemoryInfo* mem_info,
                                           const OrtArenaCfg* arena_cfg) noexcept;
  OrtStatus* (*SetLanguageProjection)(const OrtEnv* ort_env, OrtLanguageProjection projection) noexcept;
  OrtStatus* (*SessionGetProfilingStartTimeNs)(const OrtSession* session, std::uint64_t* out) noexcept;
  // The global pool's size; 0 lets the runtime choose, which Load's comment gives as one thread
  // per core, the calling thread counted.
  OrtStatus* (*SetGlobalIntraOpNumThreads)(OrtThreadingOptions* tp_options, int intra_op_num_threads) noexcept;
  OrtStatus* (*SetGlobalInterOpNumThreads)(OrtThreadingOptions* tp_options, int inter_op_num_threads) noexcept;
  // Slot 149, the last of the 150 entries of versions 1 to 5; 0 lets idle pool threads sleep
  // instead of spinning.
  OrtStatus* (*SetGlobalSpinControl)(OrtThreadingOptions* tp_options, int allow_spinning) noexcept;

  // Version 6, its first two.
  OrtStatus* (*AddInitializer)(OrtSessionOptions* options, const char* name, const OrtValue* val) noexcept;
  // Slot 151, the last entry declared: an environment with both a logging callback and global
  // thread pools.
  OrtStatus* (*CreateEnvWithCustomLoggerAndGlobalThreadPools)(OrtLoggingFunction logging_function,
                                                              void* logger_param,
                                                              OrtLoggingLevel log_severity_level,
                                                              const char* logid,
                                                              const OrtThreadingOptions* tp_options,
                                                              OrtEnv** out) noexcept;
};

// Two pointers: the runtime's table for an API version and its release string.
struct OrtApiBase {
  // The table for `version`, or null when this runtime does not provide it.
  const OrtApi* (*GetApi)(std::uint32_t version) noexcept;
  // The string that gives the release checked against kOnnxRuntimeVersion, such as "1.30.0".
  const char* (*GetVersionString)() noexcept;
};

// The library's one exported entry point.
using OrtGetApiBaseFunction = const OrtApiBase* (*)() noexcept;

}  // extern "C"

// The API version whose table is declared above.
inline constexpr std::uint32_t kOrtApiVersion = 6;

// Where the runtime keeps these entries (version 1 alone has 102, versions 1
// to 5 have 150). Only the runtime's own table is ever read through it.
static_assert(offsetof(OrtApi, CreateEnv) == 3 * sizeof(void*));
// Each check places an entry at its slot index times a pointer's size: with 8-byte pointers Run
// sits at byte 72. An entry added or lost above it fails the build.
static_assert(offsetof(OrtApi, Run) == 9 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*));
// ReleaseEnv at 92 shows that the 92 entries before the Release block of version 1 are all
// present.
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseCustomOpDomain) == 101 * sizeof(void*));
// CreateEnvWithGlobalThreadPools at 119 starts version 3, so versions 1 and 2 together take 119
// slots.
static_assert(offsetof(OrtApi, CreateEnvWithGlobalThreadPools) == 119 * sizeof(void*));
static_assert(offsetof(OrtApi, AddSessionConfigEntry) == 130 * sizeof(void*));
// SetGlobalSpinControl at 149 closes version 5.
static_assert(offsetof(OrtApi, SetGlobalSpinControl) == 149 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateEnvWithCustomLoggerAndGlobalThreadPools) == 151 * sizeof(void*));
// The whole struct is exactly 152 pointers: no entry past version 6's second one is declared, so
// none can be read beyond what GetApi(6) promises.
static_assert(sizeof(OrtApi) == 152 * sizeof(void*));
