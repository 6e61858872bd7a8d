/*
 * Loads an ONNX Runtime shared library, checks its release and API version, and builds one
 * environment whose global thread pool every session shares; then opens models as sessions that
 * map one float tensor to one float tensor. OnnxRuntime::Load comes first: each OnnxSession keeps
 * a shared_ptr to the runtime, so the library, environment and CPU memory description stay alive
 * while any session does. Every runtime status goes through Check, which releases it and turns it
 * into text; Open and Run wrap that text as an OnnxFailure or a message naming the model.
 * LoadModel opens a model and runs it once on zeros, so that the caller can reject a model whose
 * output does not fit.
 */
#include "engine/paddle/onnxruntime.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

namespace ulvexocr::paddle {

namespace {

// The runtime's own errors also come back as statuses; its log keeps to
// real trouble, one line each, beside the service's request log.
void LogRuntimeMessage(void* /*param*/, OrtLoggingLevel /*severity*/, const char* /*category*/,
                       const char* /*logid*/, const char* /*code_location*/, const char* message) {
  // Only the message is printed; the environment is created at ORT_LOGGING_LEVEL_ERROR, so
  // warnings and chatter never reach here.
  std::cerr << "ulvexocr-service: ONNX Runtime: " << message << '\n';
}

// Zero or a negative count asks for one thread per hardware thread; hardware_concurrency may
// report 0, hence the floor of 1 (asked 0 on an 8-thread machine gives 8).
int PoolThreads(int asked) {
  if (asked > 0) return asked;
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace

// The two "missing" kinds leave out `reason`, since the name says it all; kModelUnusable breaks
// out to the final return, which also covers any value outside the enum.
std::string OnnxFailure::message() const {
  const std::string name = Utf8Path(file);
  switch (kind) {
    case OnnxFailureKind::kVisualCppMissing:
      return "cannot use ONNX Runtime: " + name +
             " of the Visual C++ runtime cannot be loaded (install the Microsoft Visual C++ 2015-2022 "
             "Redistributable (x64)): " + reason;
    case OnnxFailureKind::kRuntimeMissing:
      return "cannot use ONNX Runtime: " + name + " is missing";
    case OnnxFailureKind::kRuntimeUnusable:
      return "cannot use ONNX Runtime " + name + ": " + reason;
    case OnnxFailureKind::kModelMissing:
      return "cannot load a model: " + name + " is missing";
    case OnnxFailureKind::kModelUnusable:
      break;
  }
  return "cannot load the model " + name + ": " + reason;
}

std::expected<std::shared_ptr<const OnnxRuntime>, OnnxFailure> OnnxRuntime::Load(
    const std::filesystem::path& library, int threads) {
  // Every failure after the library opens is tagged kRuntimeUnusable with the library's path;
  // failures from OpenOnnxRuntimeLibrary pass through with their own kind.
  const auto fail = [&](std::string why) {
    return std::unexpected(OnnxFailure{OnnxFailureKind::kRuntimeUnusable, library, std::move(why)});
  };
  auto opened = OpenOnnxRuntimeLibrary(library);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The runtime object takes the library handle before any check, so every early return drops the
  // handle together with it.
  std::shared_ptr<OnnxRuntime> runtime(new OnnxRuntime);
  runtime->library_ = std::move(opened->handle);
  const OrtApiBase* base = opened->get_api_base();
  if (base == nullptr || base->GetVersionString == nullptr || base->GetApi == nullptr) {
    return fail("OrtGetApiBase() gave no API");
  }
  const char* version = base->GetVersionString();
  runtime->version_ = version != nullptr ? version : "";
  // The trailing dot makes the match a whole release component: if the constant were "1.2", the
  // prefix "1.2." would reject "1.20.1".
  const std::string wanted = std::string(kOnnxRuntimeVersion) + ".";
  if (!runtime->version_.starts_with(wanted)) {
    return fail("it is release " + runtime->version_ + ", the service needs " +
                std::string(kOnnxRuntimeVersion) + ".x (scripts/deps.sh fetches it)");
  }
  // GetApi gives null when the library does not offer the requested API version.
  runtime->api_ = base->GetApi(kOrtApiVersion);
  if (runtime->api_ == nullptr) {
    return fail("it does not offer API version " + std::to_string(kOrtApiVersion));
  }
  const OrtApi& api = *runtime->api_;

  OrtThreadingOptions* raw_threading = nullptr;
  if (auto created = runtime->Check(api.CreateThreadingOptions(&raw_threading), "threading options");
      !created) {
    return fail(created.error());
  }
  // Adopted only after a successful create, so every later return releases the options; they must
  // last until the environment below is made from them.
  const OrtThreadingOptionsPtr threading(raw_threading, {&api});
  // A worker that spins while it waits for work keeps a core from the other
  // runs and from the image work between them: with spinning, a single
  // recognition took 1.4 to 1.7 times as long as with one thread a run, on
  // two busy cores (without, 0.65 to 0.86 times).
  if (auto set = runtime->Check({api.SetGlobalIntraOpNumThreads(threading.get(), PoolThreads(threads)),
                                 api.SetGlobalInterOpNumThreads(threading.get(), 1),
                                 api.SetGlobalSpinControl(threading.get(), 0)},
                                "threading options");
      !set) {
    return fail(set.error());
  }
  OrtEnv* env = nullptr;
  // Global thread pools serve only sessions that disable their own threads, which Open does for
  // each model.
  if (auto created = runtime->Check(
          api.CreateEnvWithCustomLoggerAndGlobalThreadPools(LogRuntimeMessage, nullptr, ORT_LOGGING_LEVEL_ERROR,
                                                            "ulvexocr", threading.get(), &env),
          "creating its environment");
      !created) {
    return fail(created.error());
  }
  runtime->env_ = OrtEnvPtr(env, {&api});
  OrtMemoryInfo* memory = nullptr;
  if (auto created = runtime->Check(api.CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory),
                                    "describing memory");
      !created) {
    return fail(created.error());
  }
  // Run wraps callers' buffers as tensors in this CPU memory, without copying them.
  runtime->cpu_memory_ = OrtMemoryInfoPtr(memory, {&api});
  return runtime;
}

OnnxRuntime::~OnnxRuntime() = default;

std::expected<void, std::string> OnnxRuntime::Check(OrtStatus* status, std::string_view what) const {
  // A null status means success; a non-null one is owned here and released on return, after its
  // message has been copied into the result.
  if (status == nullptr) return {};
  const OrtStatusPtr owner(status, {api_});
  const char* message = api_->GetErrorMessage(status);
  return std::unexpected(std::string(what) + ": " + (message != nullptr ? message : "unknown error"));
}

std::expected<void, std::string> OnnxRuntime::Check(std::initializer_list<OrtStatus*> statuses,
                                                    std::string_view what) const {
  // Starts as success and keeps only the first failure; later statuses are still passed to Check
  // so that each is released.
  std::expected<void, std::string> result;
  for (OrtStatus* status : statuses) {
    auto checked = Check(status, what);
    if (result && !checked) result = std::move(checked);
  }
  return result;
}

std::expected<OnnxSession, OnnxFailure> OnnxSession::Open(std::shared_ptr<const OnnxRuntime> runtime,
                                                          const std::filesystem::path& model,
                                                          SessionMemory memory) {
  // Failures from here on are kModelUnusable for this model's path.
  const auto fail = [&](std::string why) {
    return std::unexpected(OnnxFailure{OnnxFailureKind::kModelUnusable, model, std::move(why)});
  };
  std::error_code error;
  // With an error_code, exists reports false on failure rather than throwing, so an unreadable
  // path counts as missing.
  if (!std::filesystem::exists(model, error)) {
    return std::unexpected(OnnxFailure{OnnxFailureKind::kModelMissing, model, "it is missing"});
  }
  if (!std::filesystem::is_regular_file(model, error)) return fail("it is no regular file");
  // The model's bytes are read here and handed to CreateSessionFromArray; they must stay alive
  // until the session is created.
  const auto bytes = ReadWholeFile(model);
  if (!bytes) return fail(bytes.error());
  const OrtApi& api = runtime->api();
  OrtSessionOptions* raw_options = nullptr;
  if (auto made = runtime->Check(api.CreateSessionOptions(&raw_options), "session options"); !made) {
    return fail(made.error());
  }
  const OrtSessionOptionsPtr options(raw_options, {&api});
  // Runs use the environment's pool, shared by every session.
  if (auto set = runtime->Check({api.DisablePerSessionThreads(options.get()),
                                 api.SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL),
                                 api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)},
                                "session options");
      !set) {
    return fail(set.error());
  }
  // The memory pattern stays on unless the caller turns it off.
  if (!memory.memory_pattern) {
    if (auto set = runtime->Check(api.DisableMemPattern(options.get()), "session options"); !set) {
      return fail(set.error());
    }
  }

  OnnxSession session;
  OrtSession* raw_session = nullptr;
  if (auto created = runtime->Check(
          api.CreateSessionFromArray(&runtime->env(), bytes->data(), bytes->size(), options.get(), &raw_session),
          "ONNX Runtime");
      !created) {
    return fail(created.error());
  }
  // Owned straight after creation, so failures below release the session.
  session.session_ = OrtSessionPtr(raw_session, {&api});

  std::size_t inputs = 0, outputs = 0;
  if (auto counted = runtime->Check(api.SessionGetInputCount(raw_session, &inputs), "its inputs"); !counted) {
    return fail(counted.error());
  }
  if (auto counted = runtime->Check(api.SessionGetOutputCount(raw_session, &outputs), "its outputs");
      !counted) {
    return fail(counted.error());
  }
  // More than one output is accepted, but only output 0 is ever named and read.
  if (inputs != 1 || outputs < 1) {
    return fail("it has " + std::to_string(inputs) + " inputs and " + std::to_string(outputs) +
                " outputs; a PP-OCR model has one input and one output");
  }
  OrtAllocator* allocator = nullptr;
  if (auto got = runtime->Check(api.GetAllocatorWithDefaultOptions(&allocator), "its allocator"); !got) {
    return fail(got.error());
  }
  // Both names are copied into std::string and the runtime's buffers freed at once, so the session
  // needs no allocator afterwards.
  for (auto [get_name, name] : {std::pair{api.SessionGetInputName, &session.input_name_},
                                std::pair{api.SessionGetOutputName, &session.output_name_}}) {
    char* text = nullptr;
    if (auto got = runtime->Check(get_name(raw_session, 0, allocator, &text), "its input and output names");
        !got) {
      return fail(got.error());
    }
    if (text == nullptr) return fail("it gave no name for its input or output");
    *name = text;
    if (auto freed = runtime->Check(api.AllocatorFree(allocator, text), "freeing a name"); !freed) {
      return fail(freed.error());
    }
  }
  // The runtime is stored last; until then `runtime` is still needed for the checks above.
  session.runtime_ = std::move(runtime);
  session.model_ = model;
  return session;
}

// The input is wrapped, not copied, so `input` must hold exactly the product of `shape` floats for
// the whole call; the output's values point into memory owned by the returned OutputTensor.
std::expected<OutputTensor, std::string> OnnxSession::Run(std::span<const float> input,
                                                          std::span<const std::int64_t> shape) const {
  const OnnxRuntime& runtime = *runtime_;
  const OrtApi& api = runtime.api();
  const auto fail = [&](const std::string& why) {
    return std::unexpected("running the model " + Utf8Path(model_.filename()) + ": " + why);
  };
  OrtValue* raw_input = nullptr;
  // The runtime only reads an input tensor, though its signature says void*.
  if (auto made =
          runtime.Check(api.CreateTensorWithDataAsOrtValue(
                            &runtime.cpu_memory(), const_cast<float*>(input.data()), input.size_bytes(),
                            shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input),
                        "its input");
      !made) {
    return fail(made.error());
  }
  // Releasing this wrapper leaves the caller's buffer untouched.
  const OrtValuePtr input_value(raw_input, {&api});

  const char* input_name = input_name_.c_str();
  const char* output_name = output_name_.c_str();
  OrtValue* raw_output = nullptr;
  const OrtValue* inputs[] = {raw_input};
  // One named input, one named output, default run options (null).
  if (auto ran = runtime.Check(
          api.Run(session_.get(), nullptr, &input_name, inputs, 1, &output_name, 1, &raw_output),
          "ONNX Runtime");
      !ran) {
    return fail(ran.error());
  }
  OutputTensor output;
  // The output is owned before it is inspected, so every failure below releases it.
  output.value_ = OrtValuePtr(raw_output, {&api});

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto got = runtime.Check(api.GetTensorTypeAndShape(raw_output, &raw_info), "its output"); !got) {
    return fail(got.error());
  }
  const OrtShapeInfoPtr info(raw_info, {&api});
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0, count = 0;
  // Element type, rank and element count are queried together; the first failure wins.
  if (auto got =
          runtime.Check({api.GetTensorElementType(raw_info, &type), api.GetDimensionsCount(raw_info, &rank),
                         api.GetTensorShapeElementCount(raw_info, &count)},
                        "its output");
      !got) {
    return fail(got.error());
  }
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("its output is no float tensor");
  // The shape vector is sized to the rank first because GetDimensions writes `rank` values into
  // it.
  output.shape_.resize(rank);
  if (auto got = runtime.Check(api.GetDimensions(raw_info, output.shape_.data(), rank), "its output"); !got) {
    return fail(got.error());
  }
  void* data = nullptr;
  if (auto got = runtime.Check(api.GetTensorMutableData(raw_output, &data), "its output"); !got) {
    return fail(got.error());
  }
  // The span covers `count` floats inside the output value, valid as long as `output` lives.
  output.values_ = {static_cast<const float*>(data), count};
  return output;
}

// Opens a model and probes it with a zero tensor of blank_shape; output_problem returns an empty
// string for an acceptable output, else a reason, which is reported with `kind`.
std::expected<ProbedSession, std::string> LoadModel(
    std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
    std::span<const std::int64_t> blank_shape, std::string_view kind,
    const std::function<std::string(const OutputTensor&)>& output_problem, SessionMemory memory) {
  auto session = OnnxSession::Open(std::move(runtime), model, memory);
  if (!session) return std::unexpected(session.error().message());
  std::size_t count = 1;
  // The element count is the product of the dimensions: {1, 3, 64, 64} gives 12288 zeros; an empty
  // shape gives one.
  for (const std::int64_t dimension : blank_shape) count *= static_cast<std::size_t>(dimension);
  const std::vector<float> blank(count, 0.0f);
  auto output = session->Run(blank, blank_shape);
  if (!output) return std::unexpected(output.error());
  if (std::string problem = output_problem(*output); !problem.empty()) {
    return std::unexpected("the model " + Utf8Path(model) + " is no " + std::string(kind) + ": " + problem);
  }
  // The probe's output is returned with the session, so the caller can read facts from it, such as
  // its shape.
  return ProbedSession{std::move(*session), std::move(*output)};
}

}  // namespace ulvexocr::paddle
