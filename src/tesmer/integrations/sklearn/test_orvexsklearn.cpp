// tesmer.integrations.sklearn.test_orvexsklearn: the estimators' acceptance checks,
// collected and run by pytest (through the package's pytest plugin).
//
// The quality checks train each estimator on a public data set for three batch-size
// settings; the save-and-reload checks save a fitted estimator through the hooks into
// ".tests/artifacts" (relative to the current directory), rebuild it through its
// class's `load` and compare the scores. Every module-level name is read from the
// namespace when a check uses it.
#include "native.hpp"

namespace {

using namespace native;

// The first steps of every check: load the data set and split off a fifth of it, the
// same fifth on every run.
std::array<Object, 4> split_dataset(Frame f, Handle load_dataset) {
    Object dataset = f.global(load_dataset)();
    Object X = dataset.attr("data"_n);
    Object Y = dataset.attr("target"_n);
    return unpack<4>(f.global("train_test_split"_n)({X, Y, "test_size"_kw = 0.2, "random_state"_kw = 42}));
}

// The steps of both quality checks: train for 500 epochs on four fifths of a data set
// and require a score above 0.95 on the fifth held out. The data set's loader, the
// estimator and the metric are module names, read when the check uses them.
void check_quality(Frame f, Handle batch_size, Handle load_dataset, Handle estimator, Handle loss, Handle metric) {
    auto [X_train, X_test, Y_train, Y_test] = split_dataset(f, load_dataset);
    Object Orvex = f.global(estimator)({"hilbert_space_dim"_kw = 8, "epochs"_kw = 500, "random_state"_kw = 1,
                                        "lr"_kw = 0.01, "loss"_kw = loss, "device"_kw = "cpu"_n,
                                        "batch_size"_kw = batch_size});
    Orvex.method("fit"_n)({X_train, Y_train});
    check(Orvex.attr("_is_fitted"_n).truthy());
    Object y_pred = Orvex.method("predict"_n)({X_test});
    Object score = f.global(metric)({"y_pred"_kw = y_pred, "y_true"_kw = Y_test});
    check(compare(score, floating(0.95), Py_GT).truthy());
}

Object test_regressor(Frame f, Object batch_size) {
    check_quality(f, batch_size, "load_iris"_n, "OrvexRegressor"_n, "L1"_n, "r2_score"_n);
    return none();
}

Object test_classifier(Frame f, Object batch_size) {
    check_quality(f, batch_size, "load_breast_cancer"_n, "OrvexClassifier"_n, "cross_entropy"_n, "accuracy_score"_n);
    return none();
}

Object save_model_path(Frame f) { return f.global("Path"_n)({str(".tests/artifacts")}); }

Generator clean_up_artifacts(Frame f, Handle save_model_path) {
    std::optional<PythonError> error;
    try {
        co_yield none();
    } catch (PythonError& thrown) {
        error.emplace(std::move(thrown));
    }
    run_finally(error, [&] {
        if (save_model_path.method("exists"_n)().truthy()) {
            f.global("shutil"_n).method("rmtree"_n)({save_model_path});
        }
    });
}

// The steps of both save-and-reload checks: train for 10 epochs, save through the
// hooks into the working directory, rebuild through the class's `load` and require
// the held-out score to fall by less than 0.01.
void check_save_and_reload(Frame f, Handle save_model_path, Handle load_dataset, Handle estimator, Handle loss,
                           Handle metric) {
    auto [X_train, X_test, Y_train, Y_test] = split_dataset(f, load_dataset);
    Object model = f.global(estimator)({"hilbert_space_dim"_kw = 8, "epochs"_kw = 10, "random_state"_kw = 1,
                                        "lr"_kw = 0.01, "loss"_kw = loss, "device"_kw = "cpu"_n,
                                        "batch_size"_kw = 128});
    model.set_attr("save_model_fn"_n, f.global("save_states_pickle"_n)({"path"_kw = save_model_path}));
    model.method("fit"_n)({X_train, Y_train});
    check(model.attr("_is_fitted"_n).truthy());
    Object y_pred = model.method("predict"_n)({X_test});
    Object score_before = f.global(metric)({"y_pred"_kw = y_pred, "y_true"_kw = Y_test});
    model.method("save"_n)();
    Object model_from_state = f.global(estimator).method("load"_n)(
        {"load_states_fn"_kw = f.global("load_states_pickle"_n)({"path"_kw = save_model_path})});
    check(model_from_state.attr("_is_fitted"_n).truthy());
    y_pred = model_from_state.method("predict"_n)({X_test});
    Object score_after = f.global(metric)({"y_pred"_kw = y_pred, "y_true"_kw = Y_test});
    Object fall = score_before - score_after;
    check(compare(fall, floating(0.01), Py_LT).truthy());
}

Object test_serialization_deserialization_model(Frame f, Object save_model_path,
                                                [[maybe_unused]] Object clean_up_artifacts) {
    check_save_and_reload(f, save_model_path, "load_iris"_n, "OrvexRegressor"_n, "L1"_n, "r2_score"_n);
    return none();
}

Object test_serialization_deserialization_classification_model(Frame f, Object save_model_path,
                                                               [[maybe_unused]] Object clean_up_artifacts) {
    check_save_and_reload(f, save_model_path, "load_breast_cancer"_n, "OrvexClassifier"_n, "cross_entropy"_n,
                          "accuracy_score"_n);
    return none();
}

void load(Module& m) {
    m.bind("shutil"_n, m.import("shutil"));
    m.from_import("collections.abc", {"Generator"});
    m.from_import("pathlib", {"Path"});
    m.bind("pytest"_n, m.import("pytest"));
    m.from_import("tesmer.integrations.sklearn.hooks", {"load_states_pickle", "save_states_pickle"});
    m.from_import("tesmer.integrations.sklearn.orvexsklearn", {"OrvexClassifier", "OrvexRegressor"});
    m.from_import("sklearn.datasets", {"load_breast_cancer", "load_iris"});
    m.from_import("sklearn.metrics", {"accuracy_score", "r2_score"});
    m.from_import("sklearn.model_selection", {"train_test_split"});

    // @pytest.mark.parametrize("batch_size", [None, 128, -1]) on a check taking
    // `batch_size: int | None`: the marker first, then the annotations.
    auto quality_check = [&] {
        return Definition{
            .decorator = m.global("pytest"_n).attr("mark"_n).method("parametrize"_n)(
                {"batch_size"_n, list({Py_None, integer(128), integer(-1)})}),
            .annotations = annotations({{"batch_size", m.global("int"_n) | Py_None}, {"return", Py_None}}),
        };
    };
    m.def<test_regressor>("test_regressor", parameters("batch_size"), quality_check());
    m.def<test_classifier>("test_classifier", parameters("batch_size"), quality_check());

    // @pytest.fixture, applied bare.
    m.def<save_model_path>("save_model_path", parameters(),
                           {.decorator = m.global("pytest"_n).attr("fixture"_n),
                            .annotations = annotations({{"return", m.global("Path"_n)}})});
    m.def<clean_up_artifacts>(
        "clean_up_artifacts", parameters("save_model_path"),
        {.decorator = m.global("pytest"_n).attr("fixture"_n),
         .annotations = annotations({{"save_model_path", m.global("Path"_n)},
                                     {"return", m.global("Generator"_n)[tuple({Py_None, Py_None, Py_None})]}})});

    auto save_and_reload_check = [&] {
        return Definition{.annotations = annotations(
                              {{"save_model_path", m.global("Path"_n)}, {"clean_up_artifacts", Py_None}, {"return", Py_None}})};
    };
    m.def<test_serialization_deserialization_model>("test_serialization_deserialization_model",
                                                    parameters("save_model_path", "clean_up_artifacts"),
                                                    save_and_reload_check());
    m.def<test_serialization_deserialization_classification_model>(
        "test_serialization_deserialization_classification_model", parameters("save_model_path", "clean_up_artifacts"),
        save_and_reload_check());
}

}  // namespace

NATIVE_MODULE(test_orvexsklearn, load)
